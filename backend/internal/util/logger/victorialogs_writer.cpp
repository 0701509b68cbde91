#include "internal/util/logger/victorialogs_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/util/logger/entry_queue.h"

namespace logger {

namespace {

namespace http = platform::http;
namespace slog = platform::slog;
using Clock = std::chrono::steady_clock;
using Batch = std::vector<LogEntry>;

constexpr size_t kQueueCapacity = 1000;
constexpr size_t kBatchSize = 100;
constexpr size_t kNoNeed = std::numeric_limits<size_t>::max();
// A worker that keeps finding entries naps a moment at a time instead of
// parking, so that under load producers never pay for waking it; after
// kMaxNaps naps with little to take it parks until a producer wakes it.
constexpr auto kNap = std::chrono::microseconds(100);
constexpr int kMaxNaps = 10;
constexpr size_t kBusyTake = 8;  // entries taken at once that mean "under load"

Batch newBatch() {
  Batch b;
  b.reserve(kBatchSize);
  return b;
}

}  // namespace

struct VictoriaLogsWriter::Impl {
  std::string url;
  std::string username;
  std::string password;
  WriterOptions options;
  std::string endpoint;
  std::string authorization;  // the whole header line, or empty
  EntryQueue<LogEntry> logChannel{kQueueCapacity};
  slog::Logger logger;

  // cancelled ends the workers' normal work. Every request and every retry
  // delay is bound to abort instead, which the shutdown fires when it stops
  // waiting: a request under way at the cancellation is let finish, because
  // cutting it off would only make the final flush send again what the
  // server may already have stored.
  std::atomic<bool> cancelled{false};
  http::Canceller abort;

  // An idle worker sleeps until enough entries to complete its batch are
  // queued, its tick is due, or the writer is cancelled. Producers touch
  // the lock only when some sleeper's need is met, and then wake just the
  // one worker that can complete a batch: waking all of them would split
  // the entries, and their batches would fill and go out together, leaving
  // nobody to drain the queue meanwhile.
  struct Sleeper {
    size_t need = kNoNeed;  // under wakeMu
    std::condition_variable cv;
  };
  std::mutex wakeMu;
  std::unique_ptr<Sleeper[]> sleepers;
  std::atomic<int> sleeping{0};
  std::atomic<size_t> minNeed{kNoNeed};
  std::condition_variable cancelCv;  // retry delays, cut short by abort

  std::mutex doneMu;
  std::condition_variable doneCv;
  int running = 0;  // under doneMu
  std::once_flag shutdownOnce;
  std::vector<std::thread> threads;

  void start() {
    sleepers = std::make_unique<Sleeper[]>(size_t(options.workers));
    running = options.workers;
    for (int id = 0; id < options.workers; ++id) threads.emplace_back([this, id] { worker(size_t(id)); });
  }

  bool isCancelled() const { return cancelled.load(std::memory_order_acquire); }

  // Under wakeMu: the sleeper with the smallest need, or null.
  Sleeper* neediest() {
    Sleeper* best = nullptr;
    for (int i = 0; i < options.workers; ++i) {
      Sleeper& s = sleepers[size_t(i)];
      if (s.need != kNoNeed && (!best || s.need < best->need)) best = &s;
    }
    return best;
  }

  void wakeOne() {
    std::lock_guard lock(wakeMu);
    Sleeper* s = neediest();
    if (s && logChannel.Count() >= s->need) s->cv.notify_one();
  }

  void wakeAll() {
    std::lock_guard lock(wakeMu);
    for (int i = 0; i < options.workers; ++i) sleepers[size_t(i)].cv.notify_one();
    cancelCv.notify_all();
  }

  void worker(size_t id);
  size_t fill(Batch& batch);
  void nap(size_t id, Clock::time_point deadline);
  void waitForWork(size_t id, size_t held, Clock::time_point deadline);
  void finalFlush(http::Client& client, std::string& body, Batch& batch);
  void sendBatch(http::Client& client, std::string& body, const Batch& batch);
  platform::Result<> sendHTTP(http::Client& client, std::string& body, const Batch& batch);
  void write(LogEntry entry);
  void shutdown();
};

void VictoriaLogsWriter::Impl::worker(size_t id) {
  http::Client client(options.requestTimeout);
  std::string body;
  Batch batch = newBatch();
  auto nextTick = Clock::now() + options.tick;
  int naps = kMaxNaps;
  while (!isCancelled()) {
    if (fill(batch) >= kBusyTake) naps = 0;
    if (batch.size() == kBatchSize) {
      sendBatch(client, body, batch);
      batch = newBatch();
      continue;
    }
    auto now = Clock::now();
    if (now >= nextTick) {
      // Like a ticker, missed ticks are dropped rather than queued up.
      while (nextTick <= now) nextTick += options.tick;
      size_t held = batch.size();
      if (held > 0) {
        sendBatch(client, body, batch);
        batch = newBatch();
      }
      if (options.onTick) options.onTick(held);
      continue;
    }
    if (naps < kMaxNaps) {
      ++naps;
      nap(id, nextTick);
    } else {
      waitForWork(id, batch.size(), nextTick);
    }
  }
  finalFlush(client, body, batch);
  {
    std::lock_guard lock(doneMu);
    --running;
  }
  doneCv.notify_all();
}

size_t VictoriaLogsWriter::Impl::fill(Batch& batch) {
  size_t before = batch.size();
  LogEntry e;
  while (batch.size() < kBatchSize && logChannel.TryPop(e)) batch.push_back(std::move(e));
  return batch.size() - before;
}

void VictoriaLogsWriter::Impl::nap(size_t id, Clock::time_point deadline) {
  std::unique_lock lock(wakeMu);
  sleepers[id].cv.wait_until(lock, std::min(deadline, Clock::now() + kNap), [&] { return isCancelled(); });
}

void VictoriaLogsWriter::Impl::waitForWork(size_t id, size_t held, Clock::time_point deadline) {
  size_t need = kBatchSize - held;
  std::unique_lock lock(wakeMu);
  if (logChannel.Count() >= need) {
    // An entry is being pushed right now; let its producer finish.
    lock.unlock();
    std::this_thread::yield();
    return;
  }
  Sleeper& me = sleepers[id];
  me.need = need;
  minNeed.store(neediest()->need);
  sleeping.fetch_add(1);
  me.cv.wait_until(lock, deadline, [&] { return isCancelled() || logChannel.Count() >= need; });
  sleeping.fetch_sub(1);
  me.need = kNoNeed;
  Sleeper* next = neediest();
  minNeed.store(next ? next->need : kNoNeed);
  // Entries beyond this batch may be waiting for the next sleeper.
  if (next && logChannel.Count() >= need + next->need) next->cv.notify_one();
}

// On cancellation a worker delivers what it holds and what is still queued,
// batch by batch, so that a process that ends right after logging still
// ships its last records. The shutdown cuts this off through abort.
void VictoriaLogsWriter::Impl::finalFlush(http::Client& client, std::string& body, Batch& batch) {
  while (!abort.Cancelled()) {
    fill(batch);
    if (batch.empty()) return;
    sendBatch(client, body, batch);
    batch.clear();
  }
}

void VictoriaLogsWriter::Impl::sendBatch(http::Client& client, std::string& body, const Batch& batch) {
  platform::Error last("");
  for (auto delay : options.backoffs) {
    // A delay is waited out, cancellation or not; only the end of the
    // shutdown's wait (or of the writer) cuts it short, and then the
    // shutdown's warning reports the loss.
    if (delay.count() > 0) {
      std::unique_lock lock(wakeMu);
      cancelCv.wait_for(lock, delay, [&] { return abort.Cancelled(); });
    }
    if (abort.Cancelled()) return;
    auto sent = sendHTTP(client, body, batch);
    if (sent) return;
    last = sent.error();
  }
  if (abort.Cancelled()) return;
  logger.Error("VictoriaLogs failed to send logs after 4 attempts",
               {{"error", last}, {"entries_count", static_cast<int64_t>(batch.size())}});
}

platform::Result<> VictoriaLogsWriter::Impl::sendHTTP(http::Client& client, std::string& body,
                                                      const Batch& batch) {
  body.clear();
  for (const LogEntry& e : batch) {
    if (auto r = AppendJsonLine(body, e); !r) return platform::Wrapf("failed to encode log entry", r.error());
  }
  auto request = http::NewPostRequest(endpoint, body);
  if (!request) return platform::Wrapf("failed to create request", request.error());
  request->headers.push_back("Content-Type: application/x-ndjson");
  if (!authorization.empty()) request->headers.push_back(authorization);
  auto response = client.Post(*request, abort);
  if (!response) return platform::Wrapf("failed to send request", response.error());
  if (response->status >= 200 && response->status <= 299) return {};
  return platform::Fail(
      "VictoriaLogs returned status " + std::to_string(response->status) + ": " + response->body,
      platform::ErrorKind::Server);
}

void VictoriaLogsWriter::Impl::write(LogEntry entry) {
  if (!logChannel.TryPush(entry)) {
    logger.Warn("VictoriaLogs channel buffer full, dropping log entry");
    return;
  }
  if (sleeping.load() > 0 && logChannel.Count() >= minNeed.load()) wakeOne();
}

void VictoriaLogsWriter::Impl::shutdown() {
  cancelled.store(true, std::memory_order_release);
  wakeAll();
  bool done;
  {
    std::unique_lock lock(doneMu);
    done = doneCv.wait_for(lock, options.shutdownWait, [&] { return running == 0; });
  }
  if (done) {
    logger.Info("VictoriaLogs writer shutdown gracefully");
    return;
  }
  abort.Cancel();
  wakeAll();  // workers in a retry delay end silently
  logger.Warn("VictoriaLogs writer shutdown timeout, some logs may be lost");
}

VictoriaLogsWriter::VictoriaLogsWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->start(); }

VictoriaLogsWriter::~VictoriaLogsWriter() {
  impl_->abort.Cancel();
  impl_->cancelled.store(true, std::memory_order_release);
  impl_->wakeAll();  // also ends retry delays
  for (std::thread& t : impl_->threads) t.join();
}

void VictoriaLogsWriter::Write(std::string level, std::string message, AttrMap attrs) {
  using std::chrono::nanoseconds, std::chrono::system_clock;
  auto now = impl_->options.now ? impl_->options.now() : std::chrono::time_point_cast<nanoseconds>(system_clock::now());
  impl_->write(LogEntry{now, std::move(message), std::move(level), std::move(attrs)});
}

void VictoriaLogsWriter::Shutdown() {
  std::call_once(impl_->shutdownOnce, [this] { impl_->shutdown(); });
}

std::shared_ptr<VictoriaLogsWriter> NewVictoriaLogsWriter(std::string url, std::string username,
                                                          std::string password) {
  return NewVictoriaLogsWriter(std::move(url), std::move(username), std::move(password), WriterOptions{});
}

std::shared_ptr<VictoriaLogsWriter> NewVictoriaLogsWriter(std::string url, std::string username,
                                                          std::string password, WriterOptions options) {
  auto impl = std::make_unique<VictoriaLogsWriter::Impl>();
  impl->endpoint = url + "/insert/jsonline?_stream_fields=level&_msg_field=_msg";
  if (!password.empty()) impl->authorization = "Authorization: Basic " + http::Base64(username + ":" + password);
  impl->url = std::move(url);
  impl->username = std::move(username);
  impl->password = std::move(password);
  auto sink = options.internalSink ? options.internalSink : slog::NewFdSink(1);
  impl->logger = slog::Logger(slog::NewTextHandler(std::move(sink), {}));
  options.workers = std::max(options.workers, 1);
  impl->options = std::move(options);
  return std::make_shared<VictoriaLogsWriter>(std::move(impl));
}

}  // namespace logger
