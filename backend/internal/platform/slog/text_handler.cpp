#include "internal/platform/slog/text_handler.h"

#include <algorithm>
#include <cstdint>

#include "internal/platform/slog/constant_text.h"
#include "internal/platform/slog/fd_sink.h"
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

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The built-in time as a line shows it under the LocalClock rule,
// ` time="2025/03/07 14:05:09"`, for the second of at. Each thread keeps the
// field of the last second shown: the text changes once a second. Another
// key under the rule shows its value, the part after kTimeKeyField.
constexpr std::string_view kTimeKeyField = " time=";
std::string_view clockField(Instant at) {
  struct Shown {
    int64_t second = INT64_MIN;
    std::string field;
  };
  // Per thread, so that handlers on several threads share no lock for it.
  thread_local Shown shown;
  int64_t second = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  if (second != shown.second) {
    std::string clock;
    AppendClock(clock, Time::Local(at));
    shown.field = kTimeKeyField;
    AppendMaybeQuoted(shown.field, clock);
    shown.second = second;
  }
  return shown.field;
}

// The value of clockField(at), "2025/03/07 14:05:09" quoted.
std::string_view clockValue(Instant at) { return clockField(at).substr(kTimeKeyField.size()); }

// " key=" for a key without group prefix, formatted once.
std::string keyField(std::string_view key) {
  std::string field = " ";
  AppendMaybeQuoted(field, key);
  field += '=';
  return field;
}

// Shared by a handler and every handler derived from it.
struct Shared {
  std::shared_ptr<LineSink> sink;
  FdLineSink* fdSink = nullptr;  // sink, when it is one on a descriptor
  TextHandlerOptions options;
  const KeyRule* timeRule = nullptr;  // the rules of the built-in keys, looked up once
  const KeyRule* levelRule = nullptr;
  const KeyRule* msgRule = nullptr;
  const std::string timeKey = keyField("time");  // the built-in keys as fields, " time="
  const std::string levelKey = keyField("level");
  const std::string msgKey = keyField("msg");
  // A bit for the size and one for the first byte of every key with a rule:
  // most keys have none, and these tell so without a comparison.
  uint64_t ruleSizes = 0;
  uint64_t ruleFirstBytes = 0;

  static uint64_t sizeBit(std::string_view key) { return uint64_t(1) << std::min<size_t>(key.size(), 63); }
  static uint64_t firstByteBit(std::string_view key) {
    return key.empty() ? 1 : uint64_t(1) << (static_cast<unsigned char>(key[0]) & 63);
  }

  // The rule for key, or null.
  const KeyRule* ruleFor(std::string_view key) const {
    if (!(ruleSizes & sizeBit(key)) || !(ruleFirstBytes & firstByteBit(key))) return nullptr;
    for (const auto& [k, rule] : options.keyRules) {
      if (std::string_view(k) == key) return &rule;
    }
    return nullptr;
  }
};

class TextHandler : public Handler {
 public:
  explicit TextHandler(std::shared_ptr<const Shared> shared)
      : shared_(std::move(shared)), minLevel_(static_cast<int>(shared_->options.minLevel)) {}

  bool Enabled(Level level) const override { return static_cast<int>(level) >= minLevel_; }

  Result<> Handle(const Record& r) const override {
    // The line is built in a per-thread buffer, so a steady stream of records
    // reuses its memory instead of allocating a new line each time.
    thread_local LineBuffer line;
    line.Clear();
    const Shared& s = *shared_;
    const Instant at = std::chrono::time_point_cast<std::chrono::nanoseconds>(r.time);
    if (s.timeRule && *s.timeRule == KeyRule::LocalClock) {
      Put(line, clockField(at));  // key and value in one piece
    } else {
      appendBuiltIn(line, s.timeRule, s.timeKey, at, [&] { AppendTimeMillis(line, Time::Local(at)); });
    }
    appendBuiltIn(line, s.levelRule, s.levelKey, at, [&] {
      std::string buf;
      AppendText(line, levelName(r.level, buf));
    });
    appendBuiltIn(line, s.msgRule, s.msgKey, at, [&] { AppendText(line, r.message); });
    Put(line, bound_);
    for (const Attr& a : r.attrs) appendAttr(line, prefix_, a, at);
    Put(line, '\n');
    std::string_view out = line.View();
    if (!out.empty() && out.front() == ' ') out.remove_prefix(1);
    return s.fdSink ? s.fdSink->Write(out) : s.sink->WriteLine(out);
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    auto h = std::make_shared<TextHandler>(*this);
    const Instant now = Time::Now().utc;
    LineBuffer bound;
    for (const Attr& a : attrs) appendAttr(bound, prefix_, a, now);
    h->bound_ += bound.View();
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
  // Appends a built-in field: as its rule says when it has one, else its
  // key field and then what appendValue appends.
  template <class F>
  static void appendBuiltIn(LineBuffer& out, const KeyRule* rule, const std::string& keyField, Instant at,
                            F&& appendValue) {
    if (!rule) {
      Put(out, keyField);
      appendValue();
    } else if (*rule == KeyRule::LocalClock) {
      Put(out, keyField);
      Put(out, clockValue(at));
    }
  }

  // Appends " key=value", or the members of a group; at is the line's time.
  // Inline: it runs for every attribute of every line.
  [[gnu::always_inline]] void appendAttr(LineBuffer& out, std::string_view prefix, const Attr& attr, Instant at) const {
    const Kind kind = attr.value.GetKind();
    if (kind == Kind::Group) {
      appendGroup(out, prefix, attr, at);
      return;
    }
    if (attr.IsEmpty()) return;
    if (const KeyRule* rule = shared_->ruleFor(attr.key)) {
      applyRule(out, prefix, attr.key, *rule, at);
      return;
    }
    appendKey(out, prefix, attr.key);
    if (kind == Kind::String || kind == Kind::Any) {
      AppendText(out, attr.value.Str());
    } else if (kind == Kind::Int64) {
      AppendDecimal(out, attr.value.Int64());
    } else {
      AppendValue(out, attr.value);
    }
  }

  // Applies rule to the attribute key: LocalClock prints the line's time
  // in its place, Drop prints nothing.
  static void applyRule(LineBuffer& out, std::string_view prefix, std::string_view key, KeyRule rule, Instant at) {
    if (rule == KeyRule::LocalClock) {
      appendKey(out, prefix, key);
      Put(out, clockValue(at));
    }
  }

  [[gnu::noinline]] void appendGroup(LineBuffer& out, std::string_view prefix, const Attr& group, Instant at) const {
    std::string innerPrefix(prefix);
    if (!group.key.empty()) {
      innerPrefix += group.key;
      innerPrefix += '.';
    }
    for (const Attr& member : group.value.GroupAttrs()) appendAttr(out, innerPrefix, member, at);
  }

  // Appends " key=". Inline: most keys are constant words, written in one
  // piece without a call.
  [[gnu::always_inline]] static void appendKey(LineBuffer& out, std::string_view prefix, std::string_view key) {
    if (prefix.empty() && ConstantForm(key) == constant_text::Form::Bare) return Put(out, ' ', key, '=');
    appendOtherKey(out, prefix, key);
  }

  [[gnu::noinline]] static void appendOtherKey(LineBuffer& out, std::string_view prefix, std::string_view key) {
    Put(out, ' ');
    if (prefix.empty()) {
      AppendText(out, key);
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
  int minLevel_;        // the shared one, kept at hand: every logging call asks
  std::string bound_;   // preformatted bound attributes, each with a leading space
  std::string prefix_;  // "g1.g2." for the open groups
};

}  // namespace

std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<LineSink> sink, TextHandlerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->sink = std::move(sink);
  shared->fdSink = dynamic_cast<FdLineSink*>(shared->sink.get());
  shared->options = std::move(options);
  for (const auto& [key, rule] : shared->options.keyRules) {
    shared->ruleSizes |= Shared::sizeBit(key);
    shared->ruleFirstBytes |= Shared::firstByteBit(key);
  }
  shared->timeRule = shared->ruleFor("time");
  shared->levelRule = shared->ruleFor("level");
  shared->msgRule = shared->ruleFor("msg");
  return std::make_shared<TextHandler>(std::move(shared));
}

}  // namespace platform::slog
