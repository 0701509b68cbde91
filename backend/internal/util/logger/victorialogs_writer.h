#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/platform/slog/slog.h"

namespace logger {

// A record's own attributes, by key. Every value owns its text (see
// platform::slog::OwnedCopy), because the record is sent later, from
// another thread.
using AttrMap = std::map<std::string, platform::slog::Value>;

// Ships log records to a VictoriaLogs server in batches, from worker
// threads, through its JSON-lines ingestion endpoint.
class VictoriaLogsWriter {
 public:
  struct Impl;
  explicit VictoriaLogsWriter(std::unique_ptr<Impl> impl);
  ~VictoriaLogsWriter();

  // Queues one record without ever blocking; a full queue drops it with a
  // warning. Any thread may call it.
  void Write(std::string level, std::string message, AttrMap attrs);

  // Cancels the workers and waits at most about five seconds for them.
  // Runs once; later calls return at once.
  void Shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// Returns a running writer for the base address url. Never fails and does
// not contact the server.
std::shared_ptr<VictoriaLogsWriter> NewVictoriaLogsWriter(std::string url, std::string username,
                                                          std::string password);

}  // namespace logger
