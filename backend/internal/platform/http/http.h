#pragma once

// A narrow HTTP client over libcurl: POST requests with headers and a body,
// an overall time limit per request, and cancellation of requests in flight
// from another thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"

namespace platform::http {

// Cancels every request bound to it, at once, from any thread. A request
// bound to an already cancelled Canceller fails without being sent. A
// Canceller never becomes uncancelled.
class Canceller {
 public:
  Canceller() = default;
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class Client;
  // Registers a transfer to wake on Cancel; false when already cancelled.
  bool attach(void* multi);
  void detach(void* multi);

  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<void*> active_;
};

// A POST request. The body is viewed: it must outlive the call that sends it.
struct Request {
  std::string url;
  std::vector<std::string> headers;  // each "Name: value"
  std::string_view body;
};

// A checked POST request for url with the given body. Fails with the URL
// parser's message (never the address itself, which may hold credentials)
// when url is not an absolute http or https address.
Result<Request> NewPostRequest(std::string url, std::string_view body);

// The most of a response body that is read: a longer one is cut off there
// and its connection dropped, so a server cannot make a request hold more
// memory or time than this.
inline constexpr size_t kMaxBodyRead = 4096;

struct Response {
  long status = 0;
  // The response body, kept only when the status is outside 200-299: its
  // first kMaxBodyRead bytes at most, or, when reading it failed, whatever
  // arrived before the failure.
  std::string body;
};

// The proxies of a client, each a proxy address as libcurl takes it; empty
// means none. libcurl would otherwise read the proxy variables from the
// environment on every request, on the sending thread, where a concurrent
// change of the environment is unsafe.
struct Proxies {
  std::string http{};     // for http addresses
  std::string https{};    // for https addresses
  std::string all{};      // for an address whose scheme has none of its own
  std::string noProxy{};  // the hosts reached without a proxy, as no_proxy lists them

  bool operator==(const Proxies&) const = default;
};

// The proxies the environment names, read as libcurl reads them: http from
// http_proxy (never the upper-case name), https from https_proxy or else
// HTTPS_PROXY, all from all_proxy or else ALL_PROXY, noProxy from no_proxy
// or else NO_PROXY; a variable set to the empty text counts as unset. The
// result may hold credentials: it is never logged. It also runs libcurl's
// set-up for the process, which reads the environment too, so that clients
// made afterwards on other threads read none.
Proxies ProxiesFromEnvironment();

// An HTTP client that keeps its connections for reuse. One request at a
// time: a Client belongs to one thread, and each thread that sends has its
// own. Move-only; it owns its libcurl handles.
class Client {
 public:
  // timeout bounds each whole request: connecting, sending and receiving.
  // A request reads nothing from the environment: its proxy comes from
  // proxies alone.
  Client(std::chrono::milliseconds timeout, Proxies proxies);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends request and returns the response once its status is known. Fails
  // with the transport's message on connection failures and on the time
  // limit (kind Timeout), and with "request cancelled" when cancel fires
  // before a status arrived. Redirects are not followed.
  Result<Response> Post(const Request& request, Canceller& cancel);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Standard Base64 (RFC 4648) with the trailing "=" padding.
std::string Base64(std::string_view data);

}  // namespace platform::http
