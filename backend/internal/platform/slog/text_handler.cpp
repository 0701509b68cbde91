#include "internal/platform/slog/text_handler.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/platform/slog/format.h"

namespace platform::slog {

namespace {

class FdSink : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  Result<> WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SystemError("write", errno));
      }
      line.remove_prefix(size_t(n));
    }
    return {};
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Shared by a handler and every handler derived from it.
struct Shared {
  std::shared_ptr<LineSink> sink;
  TextHandlerOptions options;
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
    Time t = Time::Local(std::chrono::time_point_cast<std::chrono::nanoseconds>(r.time));
    appendAttr(line, {}, {}, Attr("time", t));
    appendAttr(line, {}, {}, Attr("level", LevelName(r.level)));
    appendAttr(line, {}, {}, Attr("msg", r.message));
    line += bound_;
    for (const Attr& a : r.attrs) appendAttr(line, groups_, prefix_, a);
    line += '\n';
    std::string_view out(line);
    if (!out.empty() && out.front() == ' ') out.remove_prefix(1);
    return shared_->sink->WriteLine(out);
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    auto h = std::make_shared<TextHandler>(*this);
    for (const Attr& a : attrs) appendAttr(h->bound_, groups_, prefix_, a);
    return h;
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    auto h = std::make_shared<TextHandler>(*this);
    if (name.empty()) return h;  // an unnamed group adds no prefix
    h->groups_.emplace_back(name);
    h->prefix_ += name;
    h->prefix_ += '.';
    return h;
  }

 private:
  // Appends " key=value".
  void appendAttr(std::string& out, std::span<const std::string> groups, std::string_view prefix,
                  const Attr& attr) const {
    std::optional<Attr> replaced;
    const Attr* a = &attr;
    if (shared_->options.replaceAttr && attr.value.GetKind() != Kind::Group) {
      replaced = shared_->options.replaceAttr(groups, attr);
      if (!replaced) return;
      a = &*replaced;
    }
    if (a->IsEmpty()) return;
    if (a->value.GetKind() == Kind::Group) {
      std::vector<std::string> inner(groups.begin(), groups.end());
      std::string innerPrefix(prefix);
      if (!a->key.empty()) {
        inner.emplace_back(a->key);
        innerPrefix += a->key;
        innerPrefix += '.';
      }
      for (const Attr& member : a->value.GroupAttrs()) appendAttr(out, inner, innerPrefix, member);
      return;
    }
    out += ' ';
    if (prefix.empty()) {
      AppendMaybeQuoted(out, a->key);
    } else {
      // The whole dotted key is quoted as one text; the buffer is per thread
      // so that grouped keys do not allocate on every line.
      thread_local std::string key;
      key.assign(prefix);
      key += a->key;
      AppendMaybeQuoted(out, key);
    }
    out += '=';
    AppendValue(out, a->value);
  }

  std::shared_ptr<const Shared> shared_;
  std::string bound_;                // preformatted bound attributes, each with a leading space
  std::vector<std::string> groups_;  // open groups
  std::string prefix_;               // "g1.g2." for the open groups
};

}  // namespace

std::shared_ptr<LineSink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<LineSink> sink, TextHandlerOptions options) {
  return std::make_shared<TextHandler>(std::make_shared<const Shared>(Shared{std::move(sink), std::move(options)}));
}

}  // namespace platform::slog
