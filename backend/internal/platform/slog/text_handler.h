#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/slog/slog.h"

namespace platform::slog {

// Where finished lines go. WriteLine gets one whole line, newline included,
// and must keep it whole against concurrent calls: a single write under a
// lock of its own does (see FdLineSink for when the system's own suffices).
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual Result<> WriteLine(std::string_view line) = 0;
};

// A sink on a file descriptor that writes each line with blocking writes,
// for as long as they take. See fd_sink.h for one that a signal can end.
std::shared_ptr<LineSink> NewFdSink(int fd);

// How the text handler rewrites the attributes of one key, at any depth of
// groups (the key alone counts, never the group path).
enum class KeyRule {
  Drop,        // the attribute is printed nowhere
  LocalClock,  // its value is replaced by the local time of the line, "2025/03/07 14:05:09"
};

struct TextHandlerOptions {
  Level minLevel = Level::Info;
  // The rewrite: rules by key, applied to the built-in time, level and msg
  // attributes and to every other attribute. "The time of the line" is the
  // record's time, so the handler reads no clock of its own; a bound
  // attribute gets the time at which it is bound.
  std::vector<std::pair<std::string, KeyRule>> keyRules;
};

// The text handler: one line per record, "time=... level=... msg=..." then
// the bound attributes in binding order, then the record's own; keys inside
// groups are prefixed with "group.". No source location. The built-in time
// (the record's time), level and msg attributes go through the key rules
// like any other. Bound attributes are formatted once, when they are bound.
std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<LineSink> sink, TextHandlerOptions options);

}  // namespace platform::slog
