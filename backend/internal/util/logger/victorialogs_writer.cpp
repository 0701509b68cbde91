#include "internal/util/logger/victorialogs_writer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/util/logger/entry_queue.h"
#include "internal/util/logger/stdout_handler.h"

namespace logger {

namespace {

namespace http = platform::http;
namespace slog = platform::slog;
using Clock = std::chrono::steady_clock;
using Batch = std::vector<LogEntry>;

constexpr size_t kQueueCapacity = 1000;
constexpr size_t kBatchSize = 100;

Batch newBatch() {
  Batch b;
  b.reserve(kBatchSize);
  return b;
}

}  // namespace

struct VictoriaLogsWriter::Impl {
  WriterOptions options;
  std::string endpoint;
  std::string authorization;  // the whole header line, or empty
  // Read from the environment before the workers start: a worker reads
  // nothing from it, as the loader changes it while they send.
  http::Proxies proxies;
  slog::Logger logger;

  // mu guards the queue, cancelled and running. Entries stay queued until a
  // worker takes them to send at once: an idle worker waits on workCv until
  // the queue holds a whole batch, its tick is due or the writer is
  // cancelled, so a producer signals only when the queue reaches a whole
  // batch instead of paying for a wake-up with every entry.
  std::mutex mu;
  std::condition_variable workCv;
  EntryQueue<LogEntry> logChannel{kQueueCapacity};
  // cancelled ends the workers' normal work. Every request and every retry
  // delay is bound to abort instead, which the shutdown fires when it stops
  // waiting: a request under way at the cancellation is let finish, because
  // cutting it off would only make the final flush send again what the
  // server may already have stored.
  bool cancelled = false;
  http::Canceller abort;
  std::condition_variable delayCv;  // retry delays, cut short by abort
  std::condition_variable doneCv;
  int running = 0;

  std::once_flag shutdownOnce;
  std::vector<std::thread> threads;

  void start() {
    running = options.workers;
    for (int id = 0; id < options.workers; ++id) threads.emplace_back([this] { worker(); });
  }

  // Ends the retry delays under way; abort must be fired before.
  void endDelays() {
    std::lock_guard lock(mu);
    delayCv.notify_all();
  }

  void worker();
  void drain();
  void deliver(http::Client& client, std::string& body, const Batch& batch);
  bool take(Batch& batch, Clock::time_point nextTick, bool& tick);
  void finalFlush(http::Client& client, std::string& body, Batch& batch);
  void sendBatch(http::Client& client, std::string& body, const Batch& batch);
  platform::Result<> sendHTTP(http::Client& client, std::string& body, const Batch& batch);
  void write(LogEntry entry);
  void shutdown();
};

void VictoriaLogsWriter::Impl::worker() {
  try {
    drain();
  } catch (...) {
    // Only setting up can get here (deliver keeps every batch's failure to
    // itself); a worker without a client ends, and the others go on. An
    // exception must not leave a thread: it would end the process.
  }
  {
    std::lock_guard lock(mu);
    --running;
  }
  doneCv.notify_all();
}

void VictoriaLogsWriter::Impl::drain() {
  http::Client client(options.requestTimeout, proxies);
  std::string body;
  Batch batch = newBatch();
  auto nextTick = Clock::now() + options.tick;
  bool tick = false;
  while (take(batch, nextTick, tick)) {
    if (tick) {
      // Like a ticker, missed ticks are dropped rather than queued up.
      auto now = Clock::now();
      while (nextTick <= now) nextTick += options.tick;
    }
    size_t held = batch.size();
    if (held > 0) deliver(client, body, batch);
    batch.clear();
    if (tick && options.onTick) options.onTick(held);
  }
  finalFlush(client, body, batch);
}

// Sends one batch. A failure to allocate (a huge record, an exhausted
// address space) drops the batch with a warning, as a failed send drops it
// with its error, and the worker goes on with the next.
void VictoriaLogsWriter::Impl::deliver(http::Client& client, std::string& body, const Batch& batch) {
  std::string_view error;
  try {
    sendBatch(client, body, batch);
    return;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (...) {
    error = "unexpected failure";
  }
  body = std::string();  // gives back what the failed encoding held
  try {
    logger.Warn("VictoriaLogs failed to send logs, dropping log entries",
                {{"error", error}, {"entries_count", static_cast<int64_t>(batch.size())}});
  } catch (...) {
    // Without memory for the warning the loss goes unreported.
  }
}

// Waits for the next batch: a whole one as soon as the queue holds it, else
// what is queued when the tick is due (tick is then set). Returns false,
// taking nothing, once the writer is cancelled.
bool VictoriaLogsWriter::Impl::take(Batch& batch, Clock::time_point nextTick, bool& tick) {
  std::unique_lock lock(mu);
  bool whole = workCv.wait_until(lock, nextTick, [&] { return cancelled || logChannel.Size() >= kBatchSize; });
  if (cancelled) return false;
  tick = !whole;
  logChannel.PopInto(batch, kBatchSize - batch.size());
  // A producer signals only the first whole batch; pass on the next one.
  if (logChannel.Size() >= kBatchSize) workCv.notify_one();
  return true;
}

// On cancellation a worker delivers what it holds and what is still queued,
// batch by batch, so that a process that ends right after logging still
// ships its last records. The shutdown cuts this off through abort.
void VictoriaLogsWriter::Impl::finalFlush(http::Client& client, std::string& body, Batch& batch) {
  while (!abort.Cancelled()) {
    {
      std::lock_guard lock(mu);
      logChannel.PopInto(batch, kBatchSize - batch.size());
    }
    if (batch.empty()) return;
    deliver(client, body, batch);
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
      std::unique_lock lock(mu);
      delayCv.wait_for(lock, delay, [&] { return abort.Cancelled(); });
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
  bool queued, whole;
  {
    std::lock_guard lock(mu);
    queued = logChannel.TryPush(entry);
    whole = logChannel.Size() == kBatchSize;
  }
  if (!queued) {
    logger.Warn("VictoriaLogs channel buffer full, dropping log entry");
    return;
  }
  if (whole) workCv.notify_one();
}

void VictoriaLogsWriter::Impl::shutdown() {
  bool done;
  {
    std::unique_lock lock(mu);
    cancelled = true;
    workCv.notify_all();
    done = doneCv.wait_for(lock, options.shutdownWait, [&] { return running == 0; });
  }
  if (done) {
    logger.Info("VictoriaLogs writer shutdown gracefully");
    return;
  }
  abort.Cancel();
  endDelays();  // workers in a retry delay end silently
  logger.Warn("VictoriaLogs writer shutdown timeout, some logs may be lost");
}

VictoriaLogsWriter::VictoriaLogsWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->start(); }

VictoriaLogsWriter::~VictoriaLogsWriter() {
  impl_->abort.Cancel();
  {
    std::lock_guard lock(impl_->mu);
    impl_->cancelled = true;
    impl_->workCv.notify_all();
    impl_->delayCv.notify_all();
  }
  for (std::thread& t : impl_->threads) t.join();
}

void VictoriaLogsWriter::Write(std::string level, std::string message, AttrMap attrs) {
  using std::chrono::nanoseconds, std::chrono::system_clock;
  auto now = impl_->options.now ? impl_->options.now() : std::chrono::time_point_cast<nanoseconds>(system_clock::now());
  Write(now, std::move(level), std::move(message), std::move(attrs));
}

void VictoriaLogsWriter::Write(std::chrono::sys_time<std::chrono::nanoseconds> time, std::string level,
                               std::string message, AttrMap attrs) {
  impl_->write(LogEntry{time, std::move(message), std::move(level), std::move(attrs)});
}

void VictoriaLogsWriter::Shutdown() {
  std::call_once(impl_->shutdownOnce, [this] { impl_->shutdown(); });
}

std::shared_ptr<VictoriaLogsWriter> NewVictoriaLogsWriter(const std::string& url, const std::string& username,
                                                          const std::string& password) {
  return NewVictoriaLogsWriter(url, username, password, WriterOptions{});
}

std::shared_ptr<VictoriaLogsWriter> NewVictoriaLogsWriter(const std::string& url, const std::string& username,
                                                          const std::string& password, WriterOptions options) {
  auto impl = std::make_unique<VictoriaLogsWriter::Impl>();
  impl->endpoint = url + "/insert/jsonline?_stream_fields=level&_msg_field=_msg";
  if (!password.empty()) impl->authorization = "Authorization: Basic " + http::Base64(username + ":" + password);
  impl->proxies = http::ProxiesFromEnvironment();
  auto sink = options.internalSink ? options.internalSink : newStdoutSink();
  impl->logger = slog::Logger(slog::NewTextHandler(std::move(sink), {}));
  options.workers = std::max(options.workers, 1);
  impl->options = std::move(options);
  return std::make_shared<VictoriaLogsWriter>(std::move(impl));
}

}  // namespace logger
