#pragma once

// Private to package logger (and its tests and benchmark): the text handler
// behind the process logger's standard output.

#include <chrono>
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

// A new sink on standard output that an interrupt frees from a reader that
// stopped reading: once SIGINT or SIGTERM has come, it waits for room at
// most kStdoutPatience in all, then drops the lines that find none, so the
// process ends as soon as it reaches its next safe point. Each sink has a
// lock of its own; all keep their failure in the process's StdoutFailure,
// so the first that fails stops them all and Exit reports it.
inline constexpr std::chrono::milliseconds kStdoutPatience{500};
std::shared_ptr<platform::slog::LineSink> newStdoutSink();

}  // namespace logger
