#pragma once

// Private to package logger (and its tests and benchmark): the text handler
// behind the process logger's standard output.

#include <memory>

#include "internal/platform/slog/slog.h"
#include "internal/platform/slog/text_handler.h"

namespace logger {

// The text handler of the process logger over sink: INFO and above, no
// source location, and the rewrite: "time" (the built-in one and any other,
// at any depth) shows the local time of the line as "2025/03/07 14:05:09",
// "level" is printed nowhere. initLogger puts it on standard output; tests
// on a fake sink.
std::shared_ptr<const platform::slog::Handler> newStdoutHandler(std::shared_ptr<platform::slog::LineSink> sink);

}  // namespace logger
