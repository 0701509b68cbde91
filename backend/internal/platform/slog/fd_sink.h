#pragma once

// Sinks on file descriptors. A line written to a pipe, a terminal or a
// socket waits while the reader does not take it; the interruptible sink
// waits without ever sitting in a write that a signal cannot end, so that
// a process asked to stop is not held by a reader that stopped reading.

#include <chrono>
#include <memory>

#include "internal/platform/slog/text_handler.h"

namespace platform::slog {

struct InterruptibleSinkOptions {
  // Asked while the descriptor takes no more bytes; once it answers true
  // (it never goes back to false), the sink waits at most patience more, in
  // all, for the descriptor to take bytes. Null: it waits for as long as it
  // takes, like NewFdSink.
  bool (*interrupted)() = nullptr;
  std::chrono::milliseconds patience{500};
  // How long one wait lasts before interrupted is asked again.
  std::chrono::milliseconds slice{50};
};

// A sink on fd that writes each line whole when the descriptor takes it
// (the rest of a partial write follows), and waits for a descriptor that
// takes nothing in polls of one slice. Once interrupted and patience has
// run out, a line the descriptor cannot take at once is dropped with a
// failure ("write: Resource temporarily unavailable"), or what is left of
// it after a partial write. The blocking mode of fd is never changed: a
// pipe or terminal is written through a description of its own, opened
// anew, that does not block; a socket with sends that do not block; other
// files, which never wait on a reader, with plain writes.
std::shared_ptr<LineSink> NewInterruptibleFdSink(int fd, InterruptibleSinkOptions options);

}  // namespace platform::slog
