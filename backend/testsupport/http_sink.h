#pragma once

// Test support: an in-process HTTP server on a free loopback port that
// records every request it gets and answers with chosen statuses, or holds
// requests without answering.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct SinkRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A streamed body that never ends: bytes go out until the client hangs up.
inline constexpr uint64_t kEndlessBody = UINT64_MAX;

struct SinkAnswer {
  int status = 204;
  std::string body;  // sent as text/plain when not empty
  // When not zero, the body is instead this many bytes of 'x', streamed as
  // the client takes them (kEndlessBody: for as long as it reads).
  uint64_t streamedBytes = 0;
};

class HttpSink {
 public:
  // Starts listening on 127.0.0.1; every request is answered with 204.
  HttpSink();
  // Answers held requests, stops the server and joins its threads.
  ~HttpSink();
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;

  // The answers to the next requests, in order; the last one repeats.
  void Answer(std::vector<SinkAnswer> answers);
  // While holding, each request is recorded and then kept waiting without
  // an answer until Release (or the sink goes away).
  void Hold();
  // Stops holding and answers the requests that are waiting.
  void Release();
  // Off: bodies are counted (see Entries) but not kept, for long runs.
  void KeepRequests(bool keep);

  // The requests recorded so far, in arrival order.
  std::vector<SinkRequest> Requests() const;
  // The number of newline-terminated lines received in all bodies.
  size_t Entries() const;
  // The bytes of streamed bodies handed to the network so far.
  uint64_t StreamedBytes() const;
  // Waits until at least n requests have arrived; false when limit passed.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until at least n body lines have arrived; false when limit passed.
  bool WaitForEntries(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
