#pragma once

// A small structured-logging facility: levels, attribute values, records,
// the handler contract and a logger front end. Handlers are immutable and
// shared; a logger derived with bound attributes holds a new handler.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace platform::slog {

// Numeric levels; values in between are legal (INFO+2 is 2).
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest lower name with the
// signed offset appended ("INFO+2", "DEBUG-1").
std::string LevelName(Level level);

// A point in time with the UTC offset of the zone it is shown in.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> utc;
  int offsetSeconds = 0;

  // The current time in the local zone.
  static Time Now();
  // The given instant shown in the local zone. Each thread looks the zone's
  // offset up once per second of time shown, so a change of zone shows from
  // the next second on.
  static Time Local(std::chrono::sys_time<std::chrono::nanoseconds> utc);
};

enum class Kind { Empty, String, Int64, Uint64, Float64, Bool, Duration, Time, Any, Group };

struct Attr;

// An attribute value. Texts given as views (string_view, const char*, an
// lvalue std::string, an Error's text) are not copied: a Value must not
// outlive what it views, which holds for the duration of a logging call.
// Texts given as rvalue std::string are owned.
class Value {
 public:
  Value() {}
  Value(std::string_view s) : kind_(Kind::String) { num_.text = s; }
  Value(const char* s) : kind_(Kind::String) { num_.text = s; }
  Value(const std::string& s) : kind_(Kind::String) { num_.text = s; }
  Value(std::string&& s) : kind_(Kind::String), owns_(true), owned_(std::move(s)) {}
  Value(bool b) : kind_(Kind::Bool) { num_.b = b; }
  template <std::signed_integral T>
  Value(T i) : kind_(Kind::Int64) { num_.i = i; }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : kind_(Kind::Uint64) { num_.u = u; }
  Value(double f) : kind_(Kind::Float64) { num_.f = f; }
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : kind_(Kind::Duration) {
    num_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  Value(const slog::Time& t) : kind_(Kind::Time) { num_.time = t; }
  // An error prints as its text.
  Value(const platform::Error& e) : kind_(Kind::Any) { num_.text = e.Text(); }
  Value(platform::Error&& e) : kind_(Kind::Any), owns_(true), owned_(e.Text()) {}

  Value(const Value& other) : kind_(other.kind_), owns_(other.owns_) {
    if (owns_) {
      new (&owned_) std::string(other.owned_);
    } else {
      num_ = other.num_;
    }
  }
  Value(Value&& other) noexcept : kind_(other.kind_), owns_(other.owns_) {
    if (owns_) {
      new (&owned_) std::string(std::move(other.owned_));
    } else {
      num_ = other.num_;
    }
  }
  Value& operator=(const Value& other) {
    if (this != &other) assign(Value(other));
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) assign(std::move(other));
    return *this;
  }
  ~Value() {
    if (owns_) owned_.~basic_string();
  }

  // Any other object, by its text.
  static Value Any(std::string text) {
    Value v(std::move(text));
    v.kind_ = Kind::Any;
    return v;
  }
  // A group of attributes; the attributes are viewed, not copied.
  static Value Group(std::span<const Attr> attrs) {
    Value v;
    v.kind_ = Kind::Group;
    v.num_.group = attrs;
    return v;
  }

  Kind GetKind() const { return kind_; }
  // The text of a String or Any value.
  std::string_view Str() const { return owns_ ? std::string_view(owned_) : num_.text; }
  int64_t Int64() const { return num_.i; }
  uint64_t Uint64() const { return num_.u; }
  double Float64() const { return num_.f; }
  bool Bool() const { return num_.b; }
  std::chrono::nanoseconds Duration() const { return std::chrono::nanoseconds(num_.i); }
  const slog::Time& TimeValue() const { return num_.time; }
  std::span<const Attr> GroupAttrs() const { return num_.group; }

 private:
  // What other holds, moved into this value, which holds nothing then.
  void assign(Value&& other) noexcept {
    if (owns_) owned_.~basic_string();
    kind_ = other.kind_;
    owns_ = other.owns_;
    if (owns_) {
      new (&owned_) std::string(std::move(other.owned_));
    } else {
      num_ = other.num_;
    }
  }

  // One payload for every kind but the owned texts: every logging call
  // builds its attributes, so a smaller value is a cheaper call.
  union Payload {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    slog::Time time;
    std::span<const Attr> group;
    std::string_view text;  // a String or Any value that views its text
    Payload() : i(0) {}
  };

  Kind kind_ = Kind::Empty;
  bool owns_ = false;  // owned_ holds the text, else num_ holds the value
  union {
    Payload num_{};
    std::string owned_;
  };
};

struct Attr {
  std::string_view key;
  Value value;

  Attr() = default;
  // The value is made in place: one made first and then moved in would be
  // read back in wider pieces than it was written in, and such a load waits
  // for the stores to finish, on every attribute of every logging call.
  template <class V>
    requires std::constructible_from<Value, V&&>
  Attr(std::string_view k, V&& v) : key(k), value(std::forward<V>(v)) {}
  // Empty key and no value: handlers print nothing for it.
  bool IsEmpty() const { return key.empty() && value.GetKind() == Kind::Empty; }
};

// A group attribute; its members are viewed for the duration of the call.
inline Attr Group(std::string_view key, std::initializer_list<Attr> attrs) {
  return Attr(key, Value::Group(std::span<const Attr>(attrs.begin(), attrs.size())));
}

// A copy of v that owns its text, for values kept beyond a logging call.
// A group becomes an Any value holding its members as "key=value" text.
Value OwnedCopy(const Value& v);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string_view message;
  std::span<const Attr> attrs;  // the record's own attributes, in call order
};

// The handler contract. Handlers never change after construction; WithAttrs
// and WithGroup return new handlers that share the original's output. Every
// method may be called from any number of threads at once, on one handler
// and on those derived from it, without a lock of the caller's.
class Handler {
 public:
  virtual ~Handler() = default;

  // True when a record of level is to be handled. Callers ask first and
  // call Handle only then: Handle does not test the level again. Cheap, with
  // no effect of its own.
  virtual bool Enabled(Level level) const = 0;

  // Writes or passes on one record. The record and all it views (message,
  // keys, texts, group members) live only for the call: what a handler keeps
  // beyond its return it copies (see OwnedCopy). Concurrent calls do not mix
  // their output within a line. Not re-entrant on one thread: Handle may log
  // through other handlers once its own output is written, but what it calls
  // (its sink included) must not log back through a text handler while the
  // line is being written, since the text handler builds lines in a buffer
  // per thread. The error is the output's; Logger discards it.
  virtual Result<> Handle(const Record& record) const = 0;

  // A new handler that also writes attrs, after those bound before, with
  // every record. attrs live only for the call: what the handler keeps of
  // them it formats or copies then.
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;

  // A new handler under which the attributes bound later and the records'
  // own stand in the group name (how, the handler decides); name lives only
  // for the call.
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

// The front end: level methods taking key/value attributes. Errors that the
// handler returns are discarded, so logging never fails for the caller.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  // Inline, so that no frame of its own stands between the caller and the
  // handler's write: each frame that a system call interrupts costs a
  // mispredicted return when it comes back, some 10 ns. The clock is the
  // exact one: a coarse clock lags by as much as the machine's load makes
  // it (more than 50 ms was seen), which would put a line in the second
  // before its own.
  void Log(Level level, std::string_view message, std::span<const Attr> attrs) const {
    if (!handler_ || !handler_->Enabled(level)) return;
    // A line that could not be written has nowhere else to go.
    (void)handler_->Handle(Record{std::chrono::system_clock::now(), level, message, attrs});
  }
  void Debug(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::Debug, m, span(a)); }
  void Info(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::Info, m, span(a)); }
  void Warn(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::Warn, m, span(a)); }
  void Error(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::Error, m, span(a)); }

  // A logger whose lines carry attrs as well.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger WithGroup(std::string_view name) const;

  const std::shared_ptr<const Handler>& GetHandler() const { return handler_; }
  explicit operator bool() const { return handler_ != nullptr; }

 private:
  static std::span<const Attr> span(std::initializer_list<Attr> a) { return {a.begin(), a.size()}; }
  std::shared_ptr<const Handler> handler_;
};

}  // namespace platform::slog
