#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/slog/slog.h"

namespace platform::slog {

// Where finished lines go. WriteLine gets one whole line, newline included,
// and must write it with a single write under a lock of its own.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual Result<> WriteLine(std::string_view line) = 0;
};

// A sink on a file descriptor (standard output is 1).
std::shared_ptr<LineSink> NewFdSink(int fd);

// Rewrites one attribute before it is formatted. groups holds the names of
// the enclosing groups. Returning nullopt removes the attribute.
using ReplaceAttrFunc =
    std::function<std::optional<Attr>(std::span<const std::string> groups, const Attr& attr)>;

struct TextHandlerOptions {
  Level minLevel = Level::Info;
  ReplaceAttrFunc replaceAttr;  // may be empty
};

// The text handler: one line per record, "time=... level=... msg=..." then
// the bound attributes in binding order, then the record's own; keys inside
// groups are prefixed with "group.". No source location. The built-in time,
// level and msg attributes go through replaceAttr like any other (with no
// groups). Bound attributes are formatted once, when they are bound.
std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<LineSink> sink, TextHandlerOptions options);

}  // namespace platform::slog
