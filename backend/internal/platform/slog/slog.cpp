#include "internal/platform/slog/slog.h"

#include <ctime>

#include "internal/platform/slog/format.h"

namespace platform::slog {

std::string LevelName(Level level) {
  auto name = [](const char* base, int offset) {
    std::string s(base);
    if (offset > 0) s += '+';
    if (offset != 0) s += std::to_string(offset);
    return s;
  };
  int l = static_cast<int>(level);
  if (l < static_cast<int>(Level::Info)) return name("DEBUG", l - static_cast<int>(Level::Debug));
  if (l < static_cast<int>(Level::Warn)) return name("INFO", l - static_cast<int>(Level::Info));
  if (l < static_cast<int>(Level::Error)) return name("WARN", l - static_cast<int>(Level::Warn));
  return name("ERROR", l - static_cast<int>(Level::Error));
}

Time Time::Local(std::chrono::sys_time<std::chrono::nanoseconds> utc) {
  // Asking the zone database costs more than formatting a whole line, and a
  // zone's offset only changes on a second boundary, so each thread keeps the
  // offset of the last second it asked about.
  thread_local std::time_t cachedSecond = 0;
  thread_local int cachedOffset = 0;
  thread_local bool cached = false;
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(utc).time_since_epoch().count();
  if (!cached || secs != cachedSecond) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    cachedSecond = secs;
    cachedOffset = static_cast<int>(tm.tm_gmtoff);
    cached = true;
  }
  return Time{utc, cachedOffset};
}

Time Time::Now() {
  return Local(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

namespace {

// Appends the members of a group as space-separated key=value pairs, with
// the keys of nested groups prefixed by their group names and a dot.
void appendGroupText(std::string& text, std::string_view prefix, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    if (a.IsEmpty()) continue;
    std::string key(prefix);
    key += a.key;
    if (a.value.GetKind() == Kind::Group) {
      if (!a.key.empty()) key += '.';
      appendGroupText(text, key, a.value.GroupAttrs());
      continue;
    }
    if (!text.empty()) text += ' ';
    AppendMaybeQuoted(text, key);
    text += '=';
    AppendValue(text, a.value);
  }
}

}  // namespace

Value OwnedCopy(const Value& v) {
  switch (v.GetKind()) {
    case Kind::String: return Value(std::string(v.Str()));
    case Kind::Any: return Value::Any(std::string(v.Str()));
    case Kind::Group: {
      std::string text;
      appendGroupText(text, {}, v.GroupAttrs());
      return Value::Any(std::move(text));
    }
    default: return v;
  }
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
