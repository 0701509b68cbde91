/*
 * Checks address splitting, connecting, TLS verification, reply decoding and recovery after failed
 * commands against servers started inside each test. Most tests walk a table of cases whose name
 * or input is printed when an expectation fails. Some go through Client, which redials after a
 * broken connection; others use dial and command on a bare connection to see the reply tree
 * itself. Expected error texts are compared whole, so rewording an error in the client means
 * changing the tables here.
 */
#include "internal/platform/valkey/valkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/valkey/stream.h"
#include "internal/platform/valkey/valkey_test_support.h"
#include "testsupport/garbage_server.h"
#include "testsupport/redis_server.h"
#include "testsupport/resp_script_server.h"
#include "testsupport/tls_files.h"

namespace platform::valkey {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::RespScriptServer;

// Sets SSL_CERT_FILE for the life of the object.
class CertFileEnv {
 public:
  // Must exist before the dial: newContext loads the default trust store anew for each handshake,
  // and OpenSSL looks up this variable then.
  explicit CertFileEnv(const std::string& path) { setenv("SSL_CERT_FILE", path.c_str(), 1); }
  ~CertFileEnv() { unsetenv("SSL_CERT_FILE"); }
};

TEST(ValkeyAddressTest, SplitsAtTheLastColon) {
  struct Case {
    std::string address, host, port, error;
  };
  // An empty error marks an address that must split. The last colon decides, so "::1:6379" gives
  // host "::1" and port "6379", while brackets around a host are dropped. An accepted port keeps
  // its spelling, leading zero included, and its value must lie in 1 to 65535. A refused port is
  // quoted with control characters escaped.
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", "6379", ""},
      {"valkey.internal:6380", "valkey.internal", "6380", ""},
      {"::1:6379", "::1", "6379", ""},
      {"[::1]:6379", "::1", "6379", ""},
      {":6379", "", "6379", ""},
      {"127.0.0.1:06379", "127.0.0.1", "06379", ""},
      {"127.0.0.1:1", "127.0.0.1", "1", ""},
      {"127.0.0.1:65535", "127.0.0.1", "65535", ""},
      {"localhost", "", "", "missing port in address"},
      // Whatever the resolver would make of them, these are no port numbers.
      {"127.0.0.1:112636", "", "", "invalid port \"112636\""},
      {"127.0.0.1:65536", "", "", "invalid port \"65536\""},
      {"127.0.0.1:0", "", "", "invalid port \"0\""},
      {"127.0.0.1:99999999999999999999", "", "", "invalid port \"99999999999999999999\""},
      {"127.0.0.1:", "", "", "invalid port \"\""},
      {"127.0.0.1:redis", "", "", "invalid port \"redis\""},
      {"127.0.0.1:+6379", "", "", "invalid port \"+6379\""},
      {"127.0.0.1:-1", "", "", "invalid port \"-1\""},
      {"127.0.0.1: 6379", "", "", "invalid port \" 6379\""},
      {"127.0.0.1:6379\n", "", "", "invalid port \"6379\\n\""},
      {"127.0.0.1:0x18eb", "", "", "invalid port \"0x18eb\""},
  };
  for (const Case& c : cases) {
    auto got = SplitAddress(c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().Text(), c.error) << c.address;
      continue;
    }
    ASSERT_TRUE(got) << c.address << ": " << got.error().Text();
    EXPECT_EQ(got->first, c.host) << c.address;
    EXPECT_EQ(got->second, c.port) << c.address;
  }
}

// Failures to reach the server; its refusals of a login are in auth_test.cpp.
TEST(ValkeyClientTest, ConnectFailures) {
  // The refused case relies on nothing listening on this port while the test runs.
  const std::string down = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    std::string name, address, want;
  };
  // The last two fail while the address is split, before any socket is used; their texts are those
  // of SplitAddress behind a "dial <address>: " prefix.
  const Case cases[] = {
      {"server down", down, "dial " + down + ": connect: Connection refused"},
      {"no port", "127.0.0.1", "dial 127.0.0.1: missing port in address"},
      {"port beyond 65535", "127.0.0.1:112636", "dial 127.0.0.1:112636: invalid port \"112636\""},
  };
  for (const Case& c : cases) {
    auto client = Client::Connect(at(c.address));
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().Text(), c.want) << c.name;
    // Kind Server is kept for error replies, so a caller can tell an unreachable server from one
    // that refused it.
    EXPECT_FALSE(client.error().Is(ErrorKind::Server)) << c.name;
  }
}

testsupport::RedisServerOptions withTls(const testsupport::TlsFiles& files) {
  testsupport::RedisServerOptions options;
  options.tlsCert = files.cert;
  options.tlsKey = files.key;
  options.tlsCa = files.ca;
  return options;
}

TEST(ValkeyClientTest, TlsVerifiesTheServer) {
  testsupport::TempDir dir;
  auto files = testsupport::MakeTlsFiles(dir.Path(), "server", "DNS:localhost");
  auto other = testsupport::MakeTlsFiles(dir.Path(), "other", "DNS:elsewhere.test");
  RedisServer server(withTls(files));
  RedisServer otherServer(withTls(other));
  const std::string port = std::to_string(server.TlsPort());
  const std::string otherPort = std::to_string(otherServer.TlsPort());
  struct Case {
    std::string name, host, port, caFile;
    bool tls;
    // The reply to ACL WHOAMI, or the error. The server may close or reset
    // a connection that does not speak TLS, hence two possible texts.
    std::vector<std::string> want;
  };
  // Each failing TLS case breaks one thing. The host name case trusts other.ca, so the chain is
  // good and only the name can be at fault; the untrusted CA case has the right name and the wrong
  // CA. Plain TCP still dials successfully, as without a password no AUTH is sent, and fails only
  // when the reply is read.
  const Case cases[] = {
      {"matching host name", "localhost", port, files.ca, true, {"\"default\""}},
      {"host name not in the certificate", "localhost", otherPort, other.ca, true,
       {"tls handshake with localhost:" + otherPort + ": certificate verify failed: hostname mismatch"}},
      {"address not in the certificate", "127.0.0.1", port, files.ca, true,
       {"tls handshake with 127.0.0.1:" + port + ": certificate verify failed: IP address mismatch"}},
      {"untrusted CA", "localhost", port, other.ca, true,
       {"tls handshake with localhost:" + port + ": certificate verify failed: self-signed certificate in certificate chain"}},
      {"plain TCP to the TLS port", "localhost", port, files.ca, false,
       {"read localhost:" + port + ": connection closed by server", "read localhost:" + port + ": Connection reset by peer"}},
  };
  for (const Case& c : cases) {
    CertFileEnv certs(c.caFile);
    Options options = at(c.host + ":" + c.port);
    if (c.tls) options.tls = TlsOptions{c.host, ""};
    auto conn = dial(options);
    std::string got;
    // Folds the three outcomes into one string: the dial's error, the decoded reply, or the
    // command's error.
    if (!conn) {
      got = conn.error().Text();
    } else if (auto reply = command(**conn, {"ACL", "WHOAMI"}); reply) {
      got = describe(**reply);
    } else {
      got = reply.error().Text();
      // Holds for both texts of the plain TCP case: a reset counts as a closed connection just as
      // an orderly end does.
      EXPECT_TRUE(reply.error().Is(ErrorKind::Closed)) << c.name;
    }
    EXPECT_THAT(c.want, testing::Contains(got)) << c.name;
  }
}

// A server that does not speak TLS takes the client's hello for the start
// of a request and waits for the rest: the error says so, and the dial
// ends at its time limit.
TEST(ValkeyClientTest, TlsHandshakeWithoutAnAnswer) {
  RedisServer plain;
  testsupport::GarbageServer silent("");
  // One byte is less than a TLS record header, so the handshake goes on waiting. But the BIO has
  // then read something, and handshakeFailure leaves the time-out without the hint about TLS.
  testsupport::GarbageServer oneByte("\x16");
  constexpr auto kLimit = 300ms;
  struct Case {
    std::string name;
    int port;
    std::string enabledBy, want;  // want after "tls handshake with 127.0.0.1:<port>: "
  };
  const Case cases[] = {
      {"plain redis-server", plain.Port(), "VALKEY_IS_SSL is set",
       "no answer from the server, which may not speak TLS (VALKEY_IS_SSL is set): i/o timeout"},
      {"silent peer, no setting to name", silent.Port(), "",
       "no answer from the server, which may not speak TLS: i/o timeout"},
      {"a peer that answered a byte, then nothing", oneByte.Port(), "VALKEY_IS_SSL is set", "i/o timeout"},
  };
  for (const Case& c : cases) {
    const std::string address = "127.0.0.1:" + std::to_string(c.port);
    Options options = at(address);
    options.tls = TlsOptions{"127.0.0.1", c.enabledBy};
    options.connectTimeout = kLimit;
    auto start = Clock::now();
    auto client = Client::Connect(options);
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().Text(), "tls handshake with " + address + ": " + c.want) << c.name;
    // The kind has to survive both wrappings, the hint and the "tls handshake with" prefix.
    EXPECT_TRUE(client.error().Is(ErrorKind::Timeout)) << c.name;
    // Shows that the client waited out its limit and did not give up early.
    EXPECT_GE(elapsed, kLimit) << c.name;
  }
}

// The reply tree is hiredis's, built through the reader's bounds.
TEST(ValkeyClientTest, DecodesReplies) {
  struct Case {
    std::string raw, want;
  };
  // In "$5" the length counts the line break inside the string: a, b, CR, LF, c. An error nested
  // in an array is just an element, so that command still succeeds.
  const Case cases[] = {
      {"+OK\r\n", "OK"},
      {":-42\r\n", "-42"},
      {"$-1\r\n", "nil"},
      {"$5\r\nab\r\nc\r\n", "\"ab\r\nc\""},
      {"*3\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n$0\r\n\r\n-ERR inside\r\n", "[\"0\", [\"a\", \"\"], (error ERR inside)]"},
      {"*0\r\n", "[]"},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) replies.push_back(c.raw);
  RespScriptServer server(replies);
  auto conn = dial(at(server.Address()));
  ASSERT_TRUE(conn) << conn.error().Text();
  for (const Case& c : cases) {
    // The replies are scripted in case order, whatever the command. All share one connection, so a
    // reply read short or too far would spoil the next case.
    auto reply = command(**conn, {"PING"});
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(describe(**reply), c.want);
  }
}

TEST(ValkeyClientTest, CommandFailuresAndRecovery) {
  struct Case {
    std::string name, reply;
    std::chrono::milliseconds limit;
    std::string want;
    ErrorKind kind;
    // 1 when the connection survives, as after an error reply, which leaves the stream in step; 2
    // when it was dropped and the second command dialled again.
    int connections;  // after the failure and one more command
  };
  // Bytes that never stop coming, 64 KiB a millisecond: always some there
  // to read, far from the largest reply within the limit.
  const std::string endlessLine = RespScriptServer::Endless("+", std::string(65536, 'x'), 1ms);
  // The endless line brings at most about 19 MiB in 300 ms, far below the default 512 MiB, so only
  // a deadline fixed for the whole command can end it. The array head announces 65537 elements,
  // one above the default bound, and is refused with no element sent.
  const Case cases[] = {
      {"error reply", "-ERR boom\r\n", 10s, "ERR boom", ErrorKind::Server, 1},
      {"reply that never ends", endlessLine, 300ms, "read {addr}: i/o timeout", ErrorKind::Timeout, 2},
      {"no reply in time", RespScriptServer::kHold, 100ms, "read {addr}: i/o timeout", ErrorKind::Timeout, 2},
      {"connection lost", RespScriptServer::kHangUp, 10s, "read {addr}: connection closed by server", ErrorKind::Closed, 2},
      {"not the protocol", "?what\r\n", 10s, "read {addr}: Protocol error, got \"?\" as reply type byte",
       ErrorKind::Other, 2},
      {"reply of too many elements", "*65537\r\n", 10s, "read {addr}: reply of more than 65536 elements",
       ErrorKind::Other, 2},
  };
  const KeyBatch batch = batchOf({"k"});
  for (const Case& c : cases) {
    // The second scripted reply answers the DEL that follows the failure, on the old connection or
    // a new one.
    RespScriptServer server({c.reply, ":1\r\n"});
    auto client = Client::Connect(at(server.Address()));
    ASSERT_TRUE(client) << c.name << ": " << client.error().Text();
    auto failed = (*client)->Delete(batch, c.limit);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().Text(), withAddress(c.want, server.Address())) << c.name;
    EXPECT_TRUE(failed.error().Is(c.kind)) << c.name;
    auto next = (*client)->Delete(batch, 10s);
    ASSERT_TRUE(next) << c.name << ": " << next.error().Text();
    // Destroys the Client inside the Result, and with it the connection it owns, before the
    // server's record is read.
    client->reset();
    // Exactly two commands: the failed DEL did reach the server and was not silently sent again
    // after the redial.
    EXPECT_EQ(server.Finish(), (std::vector<std::string>{"DEL k", "DEL k"})) << c.name;
    EXPECT_EQ(server.Connections(), c.connections) << c.name;
  }
}

// A DEL must name a key; one of no keys is refused before anything is sent.
TEST(ValkeyClientTest, DeleteOfNoKeysSendsNothing) {
  RespScriptServer server({});
  auto client = Client::Connect(at(server.Address()));
  ASSERT_TRUE(client) << client.error().Text();
  KeyBatch empty;
  auto result = (*client)->Delete(empty, 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "DEL of no keys");
  client->reset();
  // Connecting without a password sends nothing either, so the record must be empty.
  EXPECT_EQ(server.Finish(), std::vector<std::string>{});
}

}  // namespace
}  // namespace platform::valkey
