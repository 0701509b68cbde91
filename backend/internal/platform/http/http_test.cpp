#include "internal/platform/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <thread>

#include "testsupport/http_sink.h"
#include "testsupport/process.h"
#include "testsupport/scoped_env.h"

namespace platform::http {
namespace {

using namespace std::chrono;
using testing::MatchesRegex;
using testsupport::HttpSink;

Request post(const std::string& url, std::string_view body, std::vector<std::string> headers = {}) {
  auto r = NewPostRequest(url, body);
  EXPECT_TRUE(r.has_value()) << url;
  r->headers = std::move(headers);
  return *r;
}

TEST(Post, SendsTheRequestAndReturnsTheAnswer) {
  HttpSink sink;
  struct Case {
    testsupport::SinkAnswer answer;
    long status;
    std::string body;  // kept only outside 200-299
  } cases[] = {
      {{204, ""}, 204, ""},
      {{200, "stored 3 lines"}, 200, ""},
      {{400, "cannot parse line 2"}, 400, "cannot parse line 2"},
      {{500, "internal"}, 500, "internal"},
      {{302, "elsewhere"}, 302, "elsewhere"},  // redirects are not followed
  };
  Client client(10s, {});
  Canceller cancel;
  std::string body = "{\"a\":1}\n{\"a\":2}\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    sink.Answer({c.answer});
    auto r = client.Post(post(sink.URL() + "//in?x=1&y=2", body, {"Content-Type: application/x-ndjson"}), cancel);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    auto requests = sink.Requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "//in?x=1&y=2");
    EXPECT_EQ(requests[i].headers.at("content-type"), "application/x-ndjson");
    EXPECT_EQ(requests[i].headers.count("expect"), 0u);
    EXPECT_EQ(requests[i].body, body);
  }
}

// However long the body, at most kMaxBodyRead bytes of it are read: an
// error body is kept up to there, and reading stops, ending the request
// with the status the server gave.
TEST(Post, ReadsNoMoreOfABodyThanItsCap) {
  HttpSink sink;
  struct Case {
    const char* name;
    testsupport::SinkAnswer answer;
    std::string body;
  } cases[] = {
      {"error body at the cap", {500, "", kMaxBodyRead}, std::string(kMaxBodyRead, 'x')},
      {"huge error body", {500, "", 256u << 20}, std::string(kMaxBodyRead, 'x')},
      {"endless error body", {503, "", testsupport::kEndlessBody}, std::string(kMaxBodyRead, 'x')},
      {"endless success body", {200, "", testsupport::kEndlessBody}, ""},
  };
  Client client(60s, {});
  Canceller cancel;
  for (const Case& c : cases) {
    sink.Answer({c.answer});
    uint64_t before = sink.StreamedBytes();
    auto r = client.Post(post(sink.URL() + "/", "x"), cancel);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.answer.status) << c.name;
    // The size first, so that a body read whole is not printed whole.
    ASSERT_EQ(r->body.size(), c.body.size()) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // What the server got out before it noticed is bounded by the socket
    // buffers between the two, far below what it would send.
    EXPECT_LT(sink.StreamedBytes() - before, uint64_t{64} << 20) << c.name;
  }
}

TEST(NewPostRequest, RejectsAddressesItCannotSendTo) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://[::1", "Bad IPv6 address"},
      {"localhost:9428", "Unsupported URL scheme"},
      {"", "Bad scheme"},
      {"ftp://user:secret@host/x", "unsupported protocol scheme \"ftp\""},
      {"http://host:99999/", "Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : cases) {
    auto r = NewPostRequest(c.url, "");
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Post, FailsWhenNoAnswerComes) {
  HttpSink held;
  held.Hold();
  int closedPort = testsupport::FreePort();
  struct Case {
    std::string url;
    std::string error;  // a pattern for the whole text
    ErrorKind kind;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/",
       "Failed to connect to 127\\.0\\.0\\.1 port [0-9]+ after [0-9]+ ms: Couldn't connect to server", ErrorKind::Other},
      {held.URL() + "/", "Operation timed out after [0-9]+ milliseconds with 0 bytes received", ErrorKind::Timeout},
  };
  for (const Case& c : cases) {
    Client client(200ms, {});
    Canceller cancel;
    auto r = client.Post(post(c.url, "x"), cancel);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_THAT(r.error().Text(), MatchesRegex(c.error));
    EXPECT_EQ(r.error().Kind(), c.kind);
  }
}

TEST(Post, CancellationEndsTheRequestUnderWay) {
  HttpSink sink;
  sink.Hold();
  Client client(60s, {});
  Canceller cancel;
  std::thread canceller([&] {
    sink.WaitForRequests(1);
    cancel.Cancel();
  });
  auto r = client.Post(post(sink.URL() + "/", "x"), cancel);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "request cancelled");
  // Once cancelled, nothing more is sent.
  auto again = client.Post(post(sink.URL() + "/", "y"), cancel);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "request cancelled");
  EXPECT_EQ(sink.Requests().size(), 1u);
}

// libcurl's proxy variables; a case gives each its value in this order.
constexpr std::array<const char*, 8> kProxyVariables = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                        "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets each of kProxyVariables to its value (nullptr: unset) for a scope.
std::deque<testsupport::ScopedEnv> proxyEnvironment(const std::array<const char*, 8>& values) {
  std::deque<testsupport::ScopedEnv> env;
  for (size_t i = 0; i < kProxyVariables.size(); ++i) env.emplace_back(kProxyVariables[i], values[i]);
  return env;
}

// The rules were checked against curl 7.88's own lookup ("Uses proxy env
// variable" in curl -v).
TEST(ProxiesFromEnvironment, ReadsTheVariablesAsLibcurlDoes) {
  struct Case {
    std::string name;
    std::array<const char*, 8> values;
    Proxies want;
  } cases[] = {
      {"lower case", {"h", nullptr, "s", nullptr, "a", nullptr, "n", nullptr}, {"h", "s", "a", "n"}},
      {"upper case, never for http", {nullptr, "H", nullptr, "S", nullptr, "A", nullptr, "N"}, {"", "S", "A", "N"}},
      {"lower case first", {"h", "H", "s", "S", "a", "A", "n", "N"}, {"h", "s", "a", "n"}},
      {"empty counts as unset", {"", "H", "", "S", "", "A", "", "N"}, {"", "S", "A", "N"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    auto env = proxyEnvironment(c.values);
    EXPECT_EQ(ProxiesFromEnvironment(), c.want) << c.name;
  }
}

// A request takes its proxy from the client's Proxies alone: the
// environment names another proxy, which must never be reached.
TEST(Post, TakesItsProxyFromTheClientAlone) {
  HttpSink target, proxy, environmentProxy;
  const std::string other = environmentProxy.URL();
  auto env = proxyEnvironment({other.c_str(), nullptr, other.c_str(), nullptr, other.c_str(), nullptr, nullptr, nullptr});
  const std::string url = target.URL() + "/in?a=1";
  struct Case {
    std::string name;
    Proxies proxies;
    bool viaProxy;
  } cases[] = {
      {"none", {}, false},
      {"http", {.http = proxy.URL()}, true},
      {"all, for a scheme without its own", {.all = proxy.URL()}, true},
      {"https, not for http", {.https = proxy.URL()}, false},
      {"a host reached without one", {.http = proxy.URL(), .noProxy = "127.0.0.1"}, false},
  };
  for (const Case& c : cases) {
    size_t direct = target.Requests().size(), proxied = proxy.Requests().size();
    Client client(10s, c.proxies);
    Canceller cancel;
    auto r = client.Post(post(url, "x"), cancel);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    if (c.viaProxy) {
      ASSERT_EQ(proxy.Requests().size(), proxied + 1) << c.name;
      EXPECT_EQ(proxy.Requests().back().target, url) << c.name;
      EXPECT_EQ(target.Requests().size(), direct) << c.name;
    } else {
      ASSERT_EQ(target.Requests().size(), direct + 1) << c.name;
      EXPECT_EQ(target.Requests().back().target, "/in?a=1") << c.name;
      EXPECT_EQ(proxy.Requests().size(), proxied) << c.name;
    }
  }
  EXPECT_EQ(environmentProxy.Requests().size(), 0u);
}

TEST(Base64, PadsToWholeQuads) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {":s3cret", "OnMzY3JldA=="}, {"bob:pa:ss", "Ym9iOnBhOnNz"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64(c.in), c.want);
}

}  // namespace
}  // namespace platform::http
