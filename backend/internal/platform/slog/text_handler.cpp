#include "internal/platform/slog/text_handler.h"

#include <cstdint>

#include "internal/platform/slog/format.h"

namespace platform::slog {

namespace {

// The level's name; the named levels need no text of their own.
std::string_view levelName(Level level, std::string& buf) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    default: return buf = LevelName(level);
  }
}

// Appends the local clock form of t, quoted as a value, from a per-thread
// copy of the last second shown: the text changes once a second.
void appendClockValue(std::string& out, const Time& t) {
  thread_local std::string text;
  thread_local int64_t textSecond = -1;
  thread_local int textOffset = 0;
  int64_t second = std::chrono::floor<std::chrono::seconds>(t.utc).time_since_epoch().count();
  if (second != textSecond || t.offsetSeconds != textOffset) {
    std::string clock;
    AppendClock(clock, t);
    text.clear();
    AppendMaybeQuoted(text, clock);
    textSecond = second;
    textOffset = t.offsetSeconds;
  }
  Put(out, text);
}

// Shared by a handler and every handler derived from it.
struct Shared {
  std::shared_ptr<LineSink> sink;
  TextHandlerOptions options;
  const KeyRule* timeRule = nullptr;  // the rules of the built-in keys, looked up once
  const KeyRule* levelRule = nullptr;
  const KeyRule* msgRule = nullptr;

  // The rule for key, or null.
  const KeyRule* ruleFor(std::string_view key) const {
    for (const auto& [k, rule] : options.keyRules) {
      // The first byte settles most keys without a comparison call.
      if (k.size() == key.size() && (key.empty() || k[0] == key[0]) && std::string_view(k) == key) return &rule;
    }
    return nullptr;
  }
};

class TextHandler : public Handler {
 public:
  explicit TextHandler(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(shared_->options.minLevel);
  }

  Result<> Handle(const Record& r) const override {
    // The line is built in a per-thread buffer, so a steady stream of records
    // reuses its memory instead of allocating a new line each time.
    thread_local std::string line;
    line.clear();
    const Shared& s = *shared_;
    Time t = Time::Local(std::chrono::time_point_cast<std::chrono::nanoseconds>(r.time));
    if (!appendRuled(line, {}, "time", s.timeRule, t)) appendPlain(line, {}, "time", Value(t));
    if (!appendRuled(line, {}, "level", s.levelRule, t)) {
      std::string buf;
      appendPlain(line, {}, "level", levelName(r.level, buf));
    }
    if (!appendRuled(line, {}, "msg", s.msgRule, t)) appendPlain(line, {}, "msg", r.message);
    Put(line, bound_);
    for (const Attr& a : r.attrs) appendAttr(line, prefix_, a, t);
    Put(line, '\n');
    std::string_view out(line);
    if (!out.empty() && out.front() == ' ') out.remove_prefix(1);
    return s.sink->WriteLine(out);
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    auto h = std::make_shared<TextHandler>(*this);
    Time now = Time::Now();
    for (const Attr& a : attrs) appendAttr(h->bound_, prefix_, a, now);
    return h;
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    auto h = std::make_shared<TextHandler>(*this);
    if (name.empty()) return h;  // an unnamed group adds no prefix
    h->prefix_ += name;
    h->prefix_ += '.';
    return h;
  }

 private:
  // Appends " key=value", or the members of a group.
  void appendAttr(std::string& out, std::string_view prefix, const Attr& attr, const Time& lineTime) const {
    if (attr.value.GetKind() == Kind::Group) {
      appendGroup(out, prefix, attr, lineTime);
    } else if (!attr.IsEmpty() && !appendRuled(out, prefix, attr.key, shared_->ruleFor(attr.key), lineTime)) {
      appendPlain(out, prefix, attr.key, attr.value);
    }
  }

  // Applies rule, when there is one, to the attribute key and returns true;
  // false leaves the attribute to be printed as it is.
  static bool appendRuled(std::string& out, std::string_view prefix, std::string_view key, const KeyRule* rule,
                          const Time& lineTime) {
    if (!rule) return false;
    if (*rule == KeyRule::LocalClock) {
      appendKey(out, prefix, key);
      appendClockValue(out, lineTime);
    }
    return true;
  }

  [[gnu::noinline]] void appendGroup(std::string& out, std::string_view prefix, const Attr& group,
                                     const Time& lineTime) const {
    std::string innerPrefix(prefix);
    if (!group.key.empty()) {
      innerPrefix += group.key;
      innerPrefix += '.';
    }
    for (const Attr& member : group.value.GroupAttrs()) appendAttr(out, innerPrefix, member, lineTime);
  }

  static void appendPlain(std::string& out, std::string_view prefix, std::string_view key, const Value& value) {
    appendKey(out, prefix, key);
    AppendValue(out, value);
  }

  // Appends " key=".
  static void appendKey(std::string& out, std::string_view prefix, std::string_view key) {
    Put(out, ' ');
    if (prefix.empty()) {
      AppendMaybeQuoted(out, key);
    } else {
      // The whole dotted key is quoted as one text; the buffer is per thread
      // so that grouped keys do not allocate on every line.
      thread_local std::string dotted;
      dotted.assign(prefix);
      dotted += key;
      AppendMaybeQuoted(out, dotted);
    }
    Put(out, '=');
  }

  std::shared_ptr<const Shared> shared_;
  std::string bound_;   // preformatted bound attributes, each with a leading space
  std::string prefix_;  // "g1.g2." for the open groups
};

}  // namespace

std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<LineSink> sink, TextHandlerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->sink = std::move(sink);
  shared->options = std::move(options);
  shared->timeRule = shared->ruleFor("time");
  shared->levelRule = shared->ruleFor("level");
  shared->msgRule = shared->ruleFor("msg");
  return std::make_shared<TextHandler>(std::move(shared));
}

}  // namespace platform::slog
