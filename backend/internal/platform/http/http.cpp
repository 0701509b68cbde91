#include "internal/platform/http/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>

namespace platform::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Move-only owners: every libcurl handle is freed exactly once, on every way out.
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global set-up is not safe to race with the first handles, so it
// runs once for the process, before any handle exists. A failure stands for
// the life of the process: every request reports it.
Result<> globalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Fail(std::string("initialise libcurl: ") + curl_easy_strerror(code));
  return {};
}

// The status of the response on easy, 0 while none has arrived.
Result<long> responseStatus(CURL* easy) {
  long status = 0;
  if (CURLcode rc = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status); rc != CURLE_OK) {
    return Fail(std::string("read response status: ") + curl_easy_strerror(rc));
  }
  return status;
}

struct Transfer {
  CURL* easy;
  std::string body;
  size_t read = 0;  // bytes of the body taken so far, kept or not
  std::optional<Error> failure;  // why onBody ended the transfer, when not the body's length
};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// Called by libcurl with each piece of the body. Taking less than it is
// given ends the transfer with a write error, which Post turns back into
// the answer with the part that was read: that is how a body is cut off at
// kMaxBodyRead. Nothing may be thrown through libcurl's C frames, so an
// allocation failure ends the transfer the same way.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t given = size * count;
  const size_t take = std::min(given, kMaxBodyRead - t->read);
  try {
    auto status = responseStatus(t->easy);
    if (!status) {
      t->failure = status.error();
      return 0;
    }
    // A successful answer's body is of no interest: it is drained, not kept.
    if (!isSuccess(*status)) t->body.append(data, take);
  } catch (...) {
    return 0;
  }
  t->read += take;
  return take == given ? given : 0;
}

std::string multiError(CURLMcode code) { return std::string("HTTP transfer: ") + curl_multi_strerror(code); }

Error transportError(CURLcode code, const char* detail) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error(std::move(text), code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other);
}

// The value of the first of names that is set to a non-empty text, as
// libcurl's own lookup takes it.
std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

}  // namespace

Proxies ProxiesFromEnvironment() {
  (void)globalInit();  // a failure is reported by every request
  return Proxies{.http = firstSet({"http_proxy"}),
                 .https = firstSet({"https_proxy", "HTTPS_PROXY"}),
                 .all = firstSet({"all_proxy", "ALL_PROXY"}),
                 .noProxy = firstSet({"no_proxy", "NO_PROXY"})};
}

void Canceller::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  for (void* m : active_) curl_multi_wakeup(static_cast<CURLM*>(m));
}

bool Canceller::attach(void* multi) {
  std::lock_guard lock(mu_);
  if (Cancelled()) return false;
  active_.push_back(multi);
  return true;
}

void Canceller::detach(void* multi) {
  std::lock_guard lock(mu_);
  active_.erase(std::remove(active_.begin(), active_.end(), multi), active_.end());
}

Result<Request> NewPostRequest(std::string url, std::string_view body) {
  if (auto r = globalInit(); !r) return Fail(r.error());
  UrlHandle parsed(curl_url());
  if (!parsed) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return Fail("missing URL scheme");
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return Fail("unsupported protocol scheme \"" + s + "\"");
  return Request{std::move(url), {}, body};
}

struct Client::Impl {
  std::chrono::milliseconds timeout;
  Proxies proxies;
  EasyHandle easy;
  MultiHandle multi;
  char errorText[CURL_ERROR_SIZE] = {};

  // Drives the transfer until it ends or cancel fires; returns the
  // transfer's result code, or why it could not be driven to its end.
  Result<CURLcode> run(Canceller& cancel) {
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) return Fail(multiError(mc));
      int queued = 0;
      std::optional<CURLcode> result;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      if (result) return *result;
      // Checked after every round, so a wake-up from Cancel is never missed.
      if (cancel.Cancelled()) return Fail("request cancelled");
      if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        return Fail(multiError(mc));
      }
    }
  }

  // Adds the easy handle, drives it and takes it out again.
  Result<CURLcode> perform(Canceller& cancel) {
    if (CURLMcode mc = curl_multi_add_handle(multi.get(), easy.get()); mc != CURLM_OK) return Fail(multiError(mc));
    Result<CURLcode> result = run(cancel);
    // A handle left in the multi handle would refuse the next request.
    if (CURLMcode mc = curl_multi_remove_handle(multi.get(), easy.get()); mc != CURLM_OK && result) {
      return Fail(multiError(mc));
    }
    return result;
  }

  // The proxy for url, whose scheme is http or https (NewPostRequest).
  const std::string& proxyFor(const std::string& url) const {
    const std::string& own = ::strncasecmp(url.c_str(), "https:", 6) == 0 ? proxies.https : proxies.http;
    return own.empty() ? proxies.all : own;
  }

  // Sets the options of one POST; the first option libcurl refuses fails it.
  CURLcode setOptions(const Request& request, curl_slist* headers, Transfer& transfer) {
    CURL* e = easy.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Both set, even when empty, so libcurl looks up no proxy variable.
    set(CURLOPT_PROXY, proxyFor(request.url).c_str());
    set(CURLOPT_NOPROXY, proxies.noProxy.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(CURLOPT_NOSIGNAL, 1L);  // several threads send at once
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &transfer);
    return rc;
  }
};

Client::Client(std::chrono::milliseconds timeout, Proxies proxies) : impl_(std::make_unique<Impl>()) {
  // The handles below must come after the set-up; should it have failed,
  // Post says so.
  (void)globalInit();
  impl_->timeout = timeout;
  impl_->proxies = std::move(proxies);
  impl_->easy.reset(curl_easy_init());
  impl_->multi.reset(curl_multi_init());
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response> Client::Post(const Request& request, Canceller& cancel) {
  if (auto r = globalInit(); !r) return Fail(r.error());
  if (!impl_ || !impl_->easy || !impl_->multi) return Fail("HTTP client unavailable");
  CURL* e = impl_->easy.get();
  // Reset keeps the live connections, so consecutive requests reuse them.
  curl_easy_reset(e);
  HeaderList headers;
  for (const std::string& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  // Without this, libcurl would wait for "100 Continue" before larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  Transfer transfer{e, {}, 0, std::nullopt};
  impl_->errorText[0] = '\0';
  if (CURLcode rc = impl_->setOptions(request, headers.get(), transfer); rc != CURLE_OK) {
    return Fail(std::string("set up request: ") + curl_easy_strerror(rc));
  }

  if (!cancel.attach(impl_->multi.get())) return Fail("request cancelled");
  Result<CURLcode> result = impl_->perform(cancel);
  cancel.detach(impl_->multi.get());

  if (!result) return Fail(result.error());
  if (transfer.failure) return Fail(*transfer.failure);
  auto status = responseStatus(e);
  if (!status) return Fail(status.error());
  // Once a status has arrived, a failure while reading the body leaves the
  // answer standing with the part of the body that was read.
  if (*result != CURLE_OK && *status == 0) return Fail(transportError(*result, impl_->errorText));
  return Response{*status, std::move(transfer.body)};
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace platform::http
