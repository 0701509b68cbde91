/*
 * Runs an HTTP server on its own thread and sends GET and POST requests, whatever their path,
 * through one handler. The handler records the request under a mutex, wakes the waiting tests,
 * waits itself while the sink is holding, and then picks the next answer. The public methods read
 * or change the same state under that mutex. One condition variable serves both directions, tests
 * waiting for arrivals and handlers waiting for release, so it is always notified with notify_all.
 */
#include "testsupport/http_sink.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

struct HttpSink::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<SinkRequest> requests;
  std::vector<SinkAnswer> answers{SinkAnswer{}};
  size_t answered = 0;
  size_t entries = 0;
  std::atomic<uint64_t> streamed{0};
  bool holding = false;
  bool keep = true;
  bool stopping = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    SinkRequest r{req.method, req.target, {}, keep ? req.body : std::string()};
    for (const auto& [name, value] : req.headers) {
      std::string key = name;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      // Names that differ only in case share one key, and repeated headers are joined: X-A: 1 and
      // x-a: 2 end up as "1, 2" under x-a.
      auto [it, fresh] = r.headers.emplace(key, value);
      if (!fresh) it->second += ", " + value;
    }
    entries += size_t(std::count(req.body.begin(), req.body.end(), '\n'));
    requests.push_back(std::move(r));
    changed.notify_all();
    // The wait gives up the mutex, so other requests are still recorded while this one is held.
    // Without stopping in the condition, a held handler would keep the destructor's join from ever
    // finishing.
    changed.wait(lock, [&] { return !holding || stopping; });
    // Picked after the wait, so an Answer call made while requests are held applies to them. With
    // two answers the indices run 0, 1, 1, 1; the list is never empty, which keeps size() - 1 in
    // range.
    const SinkAnswer& a = answers[std::min(answered, answers.size() - 1)];
    ++answered;
    res.status = a.status;
    if (a.streamedBytes != 0) {
      stream(res, a.streamedBytes);
    } else if (!a.body.empty()) {
      res.set_content(a.body, "text/plain");
    }
  }

  // Sends total bytes of 'x' in pieces, counting what the network took.
  void stream(httplib::Response& res, uint64_t total) {
    auto provide = [this, total](size_t offset, httplib::DataSink& sink) {
      static const std::string piece(64 * 1024, 'x');
      if (offset >= total) {
        sink.done();
        return true;
      }
      // The last piece is cut to what is left: a total of 100000 goes out as 65536 and then 34464
      // bytes.
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - offset));
      if (!sink.write(piece.data(), n)) return false;  // the client went away
      streamed += n;
      return true;
    };
    // An endless body has no length to announce, so it is sent chunked.
    if (total == kEndlessBody) {
      res.set_chunked_content_provider("text/plain", provide);
    } else {
      res.set_content_provider(static_cast<size_t>(total), "text/plain",
                               [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    }
  }
};

HttpSink::HttpSink() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // Enough threads for every request a test holds at once.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  s.server.set_keep_alive_max_count(1000000);
  // In seconds. An idle kept-open connection occupies a worker thread, so a short timeout frees it
  // soon.
  s.server.set_keep_alive_timeout(1);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  s.server.Post(".*", handler);
  s.server.Get(".*", handler);
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("http sink: cannot bind");
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpSink::~HttpSink() {
  {
    // Set under the mutex, so that a handler between testing its condition and going to sleep
    // cannot miss the wake-up.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpSink::Port() const { return impl_->port; }

std::string HttpSink::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void HttpSink::Answer(std::vector<SinkAnswer> answers) {
  if (answers.empty()) answers.push_back(SinkAnswer{});
  std::lock_guard lock(impl_->mu);
  impl_->answers = std::move(answers);
  impl_->answered = 0;
}

void HttpSink::Hold() {
  std::lock_guard lock(impl_->mu);
  impl_->holding = true;
}

void HttpSink::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->holding = false;
  }
  impl_->changed.notify_all();
}

void HttpSink::KeepRequests(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keep = keep;
}

std::vector<SinkRequest> HttpSink::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t HttpSink::Entries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->entries;
}

uint64_t HttpSink::StreamedBytes() const { return impl_->streamed.load(); }

bool HttpSink::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

bool HttpSink::WaitForEntries(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->entries >= n; });
}

}  // namespace testsupport
