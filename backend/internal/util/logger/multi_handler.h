#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/slog/slog.h"
#include "internal/util/logger/victorialogs_writer.h"

namespace logger {

// Where a MultiHandler hands each record it ships: the VictoriaLogs writer
// in the command, a recording fake in tests. Write gets the record's own
// time (a record written later than it was logged keeps the time it was
// logged); it must not block and may be called from any thread.
class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  virtual void Write(std::chrono::sys_time<std::chrono::nanoseconds> time, std::string level, std::string message,
                     AttrMap attrs) = 0;
};

// The handler behind the process logger: standard output through the text
// handler, and, when a writer is present, every record of DEBUG or above to
// the writer. Immutable; derived handlers share the same writer.
class MultiHandler : public platform::slog::Handler {
 public:
  MultiHandler(std::shared_ptr<const platform::slog::Handler> stdoutHandler,
               std::shared_ptr<RecordWriter> victoriaLogsWriter);

  // With a writer, true from DEBUG up; without one, the text handler's answer.
  bool Enabled(platform::slog::Level level) const override;
  // Passes the record to the text handler when that is enabled for its level,
  // returning its error at once; then gives the writer the record's time,
  // the level name, the message and the record's own attributes by key (a
  // later key wins).
  platform::Result<> Handle(const platform::slog::Record& record) const override;
  // Binds attrs on the text handler only: they never reach the writer.
  std::shared_ptr<const platform::slog::Handler> WithAttrs(
      std::span<const platform::slog::Attr> attrs) const override;
  // Opens a group on the text handler only; the writer keeps plain keys.
  std::shared_ptr<const platform::slog::Handler> WithGroup(std::string_view name) const override;

 private:
  std::shared_ptr<const platform::slog::Handler> stdoutHandler_;
  std::shared_ptr<RecordWriter> victoriaLogsWriter_;  // shared, never owned alone; may be null
};

// A MultiHandler over stdoutHandler and the VictoriaLogs writer. When the
// writer is null (shipping disabled) that handler would behave exactly as
// stdoutHandler does, which is returned instead.
std::shared_ptr<const platform::slog::Handler> NewMultiHandler(
    std::shared_ptr<const platform::slog::Handler> stdoutHandler,
    std::shared_ptr<VictoriaLogsWriter> victoriaLogsWriter);

}  // namespace logger
