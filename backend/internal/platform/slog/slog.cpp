#include "internal/platform/slog/slog.h"

#include <ctime>

#include "internal/platform/slog/format.h"

namespace platform::slog {

std::string LevelName(Level level) {
  auto name = [](const char* base, int offset) {
    std::string s(base);
    if (offset != 0) s += (offset > 0 ? "+" : "") + std::to_string(offset);
    return s;
  };
  int l = static_cast<int>(level);
  if (l < static_cast<int>(Level::Info)) return name("DEBUG", l - static_cast<int>(Level::Debug));
  if (l < static_cast<int>(Level::Warn)) return name("INFO", l - static_cast<int>(Level::Info));
  if (l < static_cast<int>(Level::Error)) return name("WARN", l - static_cast<int>(Level::Warn));
  return name("ERROR", l - static_cast<int>(Level::Error));
}

Time Time::Local(std::chrono::sys_time<std::chrono::nanoseconds> utc) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(utc));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return Time{utc, static_cast<int>(tm.tm_gmtoff)};
}

Time Time::Now() {
  return Local(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Value OwnedCopy(const Value& v) {
  switch (v.GetKind()) {
    case Kind::String: return Value(std::string(v.Str()));
    case Kind::Any: return Value::Any(std::string(v.Str()));
    case Kind::Group: {
      std::string text;
      for (const Attr& a : v.GroupAttrs()) {
        if (!text.empty()) text += ' ';
        AppendMaybeQuoted(text, a.key);
        text += '=';
        AppendValue(text, a.value);
      }
      return Value::Any(std::move(text));
    }
    default: return v;
  }
}

void Logger::Log(Level level, std::string_view message, std::span<const Attr> attrs) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, message, attrs};
  (void)handler_->Handle(r);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  if (!handler_ || attrs.size() == 0) return *this;
  return Logger(handler_->WithAttrs(span(attrs)));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

}  // namespace platform::slog
