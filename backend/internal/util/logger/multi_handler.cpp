#include "internal/util/logger/multi_handler.h"

#include <utility>

namespace logger {

namespace slog = platform::slog;

namespace {

// Lets the VictoriaLogs writer stand where MultiHandler expects a writer.
class WriterAdapter : public RecordWriter {
 public:
  explicit WriterAdapter(std::shared_ptr<VictoriaLogsWriter> writer) : writer_(std::move(writer)) {}
  void Write(std::chrono::sys_time<std::chrono::nanoseconds> time, std::string level, std::string message,
             AttrMap attrs) override {
    writer_->Write(time, std::move(level), std::move(message), std::move(attrs));
  }

 private:
  std::shared_ptr<VictoriaLogsWriter> writer_;
};

// The record's own attributes by key. The values own their texts, because
// the writer sends them later from another thread.
AttrMap ownAttrs(std::span<const slog::Attr> attrs) {
  AttrMap map;
  for (const slog::Attr& a : attrs) {
    if (a.IsEmpty()) continue;
    map.insert_or_assign(std::string(a.key), slog::OwnedCopy(a.value));
  }
  return map;
}

}  // namespace

MultiHandler::MultiHandler(std::shared_ptr<const slog::Handler> stdoutHandler,
                           std::shared_ptr<RecordWriter> victoriaLogsWriter)
    : stdoutHandler_(std::move(stdoutHandler)), victoriaLogsWriter_(std::move(victoriaLogsWriter)) {}

bool MultiHandler::Enabled(slog::Level level) const {
  if (victoriaLogsWriter_) return static_cast<int>(level) >= static_cast<int>(slog::Level::Debug);
  return stdoutHandler_->Enabled(level);
}

platform::Result<> MultiHandler::Handle(const slog::Record& record) const {
  if (stdoutHandler_->Enabled(record.level)) {
    if (auto r = stdoutHandler_->Handle(record); !r) return r;
  }
  if (victoriaLogsWriter_) {
    victoriaLogsWriter_->Write(std::chrono::time_point_cast<std::chrono::nanoseconds>(record.time),
                               slog::LevelName(record.level), std::string(record.message), ownAttrs(record.attrs));
  }
  return {};
}

std::shared_ptr<const slog::Handler> MultiHandler::WithAttrs(std::span<const slog::Attr> attrs) const {
  return std::make_shared<MultiHandler>(stdoutHandler_->WithAttrs(attrs), victoriaLogsWriter_);
}

std::shared_ptr<const slog::Handler> MultiHandler::WithGroup(std::string_view name) const {
  return std::make_shared<MultiHandler>(stdoutHandler_->WithGroup(name), victoriaLogsWriter_);
}

std::shared_ptr<const slog::Handler> NewMultiHandler(std::shared_ptr<const slog::Handler> stdoutHandler,
                                                     std::shared_ptr<VictoriaLogsWriter> victoriaLogsWriter) {
  // Without a writer a MultiHandler would only pass every call on to the
  // text handler, one call deeper; the text handler does the same alone.
  if (!victoriaLogsWriter) return stdoutHandler;
  auto writer = std::make_shared<WriterAdapter>(std::move(victoriaLogsWriter));
  return std::make_shared<MultiHandler>(std::move(stdoutHandler), std::move(writer));
}

}  // namespace logger
