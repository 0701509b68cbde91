#include "internal/util/logger/held_log.h"

namespace logger {

namespace slog = platform::slog;

// Stands in for the handler it holds records for; derived handlers derive
// that handler in turn, so bound attributes are formatted as they would be.
class HoldingHandler : public slog::Handler {
 public:
  HoldingHandler(std::shared_ptr<const slog::Handler> inner, HeldLines* lines)
      : inner_(std::move(inner)), lines_(lines) {}

  bool Enabled(slog::Level level) const override { return inner_->Enabled(level); }
  platform::Result<> Handle(const slog::Record& record) const override {
    lines_->keep(inner_, record);
    return {};
  }
  std::shared_ptr<const slog::Handler> WithAttrs(std::span<const slog::Attr> attrs) const override {
    return std::make_shared<HoldingHandler>(inner_->WithAttrs(attrs), lines_);
  }
  std::shared_ptr<const slog::Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<HoldingHandler>(inner_->WithGroup(name), lines_);
  }

 private:
  std::shared_ptr<const slog::Handler> inner_;
  HeldLines* lines_;
};

slog::Logger HeldLines::Hold(const slog::Logger& log) {
  if (!log) return log;
  return slog::Logger(std::make_shared<HoldingHandler>(log.GetHandler(), this));
}

void HeldLines::keep(std::shared_ptr<const slog::Handler> handler, const slog::Record& record) {
  // The record views texts that live only for the logging call.
  Held h{std::move(handler), record.time, record.level, std::string(record.message), {}, {}};
  for (const slog::Attr& a : record.attrs) {
    h.keys.emplace_back(a.key);
    h.values.push_back(slog::OwnedCopy(a.value));
  }
  std::lock_guard lock(mu_);
  held_.push_back(std::move(h));
}

void HeldLines::Release() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (const Held& h : held) {
    std::vector<slog::Attr> attrs;
    for (size_t i = 0; i < h.keys.size(); ++i) attrs.emplace_back(h.keys[i], h.values[i]);
    // As in Logger::Log: a line that could not be written has nowhere else to go.
    (void)h.handler->Handle(slog::Record{h.time, h.level, h.message, attrs});
  }
}

}  // namespace logger
