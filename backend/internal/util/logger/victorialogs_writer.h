#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/platform/slog/slog.h"
#include "internal/platform/slog/text_handler.h"
#include "internal/util/logger/jsonline.h"

namespace logger {

// How a writer runs. The defaults are the command's; tests shorten the
// delays and watch the workers through the hooks.
struct WriterOptions {
  // The delay before each of the four attempts to send a batch.
  std::array<std::chrono::milliseconds, 4> backoffs{std::chrono::seconds(0), std::chrono::seconds(5),
                                                    std::chrono::seconds(30), std::chrono::seconds(60)};
  // How often each worker sends the partial batch it holds.
  std::chrono::milliseconds tick = std::chrono::seconds(1);
  // How long Shutdown waits for the workers.
  std::chrono::milliseconds shutdownWait = std::chrono::seconds(5);
  // The limit of one whole request.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  int workers = 3;
  // Where the writer's own log lines go; null means standard output.
  std::shared_ptr<platform::slog::LineSink> internalSink;
  // The clock that stamps entries; null means the system clock.
  std::function<std::chrono::sys_time<std::chrono::nanoseconds>()> now;
  // Called by a worker after each tick it handled, with the number of
  // entries it held (and sent, when not zero).
  std::function<void(size_t held)> onTick;
};

// Ships log records to a VictoriaLogs server in batches, from worker
// threads, through its JSON-lines ingestion endpoint. Nothing a server
// sends costs more than a few KiB (an error body is cut off there), and a
// batch the workers cannot find the memory for is dropped with the WARN
// "VictoriaLogs failed to send logs, dropping log entries" (error "out of
// memory", entries_count); the process goes on either way.
class VictoriaLogsWriter {
 public:
  struct Impl;
  // Starts the workers of impl.
  explicit VictoriaLogsWriter(std::unique_ptr<Impl> impl);
  // Stops the workers at once, without sending what they hold or waiting
  // out a retry delay, and joins them. The command never gets here: its
  // writer lives until the process ends, and it calls Shutdown to deliver
  // what is queued.
  ~VictoriaLogsWriter();
  VictoriaLogsWriter(const VictoriaLogsWriter&) = delete;
  VictoriaLogsWriter& operator=(const VictoriaLogsWriter&) = delete;

  // Queues one record stamped with the current time (options.now) without
  // ever blocking; a full queue drops it with a warning. Any thread may call
  // it.
  void Write(std::string level, std::string message, AttrMap attrs);
  // The same for a record logged at time, which it is shipped with.
  void Write(std::chrono::sys_time<std::chrono::nanoseconds> time, std::string level, std::string message,
             AttrMap attrs);

  // Cancels the workers, which then send what they hold and what is still
  // queued, retries and their delays included, and waits at most about five
  // seconds for them; logs "VictoriaLogs writer shutdown gracefully" or,
  // when the wait ran out and the remaining sends and delays were cut off,
  // "VictoriaLogs writer shutdown timeout, some logs may be lost" as the
  // writer's last line. Runs once; later calls return at once and print
  // nothing. Entries written afterwards stay queued and are never sent.
  void Shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// Returns a running writer for the base address url. Never fails and does
// not contact the server. The password is sent as Basic authorization only
// when it is not empty, and is never logged. The proxy variables are read
// from the environment here, once: the workers never read the environment.
std::shared_ptr<VictoriaLogsWriter> NewVictoriaLogsWriter(const std::string& url, const std::string& username,
                                                          const std::string& password);
// The same with options other than the command's.
std::shared_ptr<VictoriaLogsWriter> NewVictoriaLogsWriter(const std::string& url, const std::string& username,
                                                          const std::string& password, WriterOptions options);

}  // namespace logger
