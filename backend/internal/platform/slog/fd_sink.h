#pragma once

// Sinks on file descriptors. A line written to a pipe, a terminal or a
// socket waits while the reader does not take it; the interruptible sink
// waits without ever sitting in a write that a signal cannot end, so that
// a process asked to stop is not held by a reader that stopped reading.

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/platform/fs/fd.h"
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
  // Where the errno of the first write that failed is kept, but for a
  // reader that went away (EPIPE, ECONNRESET) and the patience running out:
  // a full disk, an I/O error, a file too large. From then on the sink
  // writes nothing more, so what the descriptor got is a prefix of the
  // lines, torn at most within the one that failed. Sinks on one
  // descriptor share it, so that all stop at the first failure of any.
  // Null: the sink keeps its own.
  std::atomic<int>* failure = nullptr;
};

// A sink on fd that writes each line whole when the descriptor takes it
// (the rest of a partial write follows), and waits for a descriptor that
// takes nothing in polls of one slice. Once interrupted and patience has
// run out, a line the descriptor cannot take at once is dropped with a
// failure ("write: Resource temporarily unavailable"), or what is left of
// it after a partial write. The blocking mode of fd is never changed: a
// pipe or terminal is written through a description of its own, opened
// anew, that does not block; a socket with sends that do not block; other
// files, which never wait on a reader, with plain writes. After a failure
// that options.failure keeps, every line fails at once with that failure.
std::shared_ptr<LineSink> NewInterruptibleFdSink(int fd, InterruptibleSinkOptions options);

// The sinks of NewFdSink and NewInterruptibleFdSink. The text handler calls
// Write itself, inline, rather than WriteLine: every call frame that
// stands between a logging call and its write(2) costs a mispredicted
// return once the system call comes back, some 10 ns a frame.
class FdLineSink : public LineSink {
 public:
  // How the sink reaches its descriptor.
  enum class Route {
    Plain,      // plain writes, blocking as the descriptor does
    Own,        // a non-blocking description of its own (pipes, terminals)
    Send,       // sends that do not block (sockets)
    PollFirst,  // a pipe or terminal it could not open anew: wait, then write
  };
  // plainOnly: Route::Plain whatever fd is (NewFdSink).
  FdLineSink(int fd, InterruptibleSinkOptions options, bool plainOnly);

  Result<> WriteLine(std::string_view line) override { return Write(line); }

  // As WriteLine. The common case, the whole line taken by one write(2),
  // is done here, and without the lock: the system keeps one write of at
  // most PIPE_BUF bytes whole against the writes of other threads (a pipe
  // takes it at once or not at all, a file or terminal writes it under a
  // lock of its own). The rest of a partial write, the waits and the
  // failures are done under the lock, and so is every longer line.
  Result<> Write(std::string_view line) {
    if (quickFd_ >= 0 && line.size() <= PIPE_BUF && failure_->load(std::memory_order_relaxed) == 0) {
      ssize_t n = ::write(quickFd_, line.data(), line.size());
      if (n == static_cast<ssize_t>(line.size())) return {};
      const int err = n < 0 ? errno : 0;
      std::lock_guard lock(mu_);
      return finish(line, n, err);
    }
    std::lock_guard lock(mu_);
    return finish(line, 0, 0);
  }

 private:
  // With mu_ held: writes what is left after a first write that wrote
  // written bytes (or failed with err), waiting for room as the route says.
  Result<> finish(std::string_view line, ssize_t written, int err);
  void chooseRoute();
  ssize_t writeSome(std::string_view line);
  bool waitWritable();

  int fd_;
  InterruptibleSinkOptions options_;
  Route route_ = Route::Plain;
  fs::UniqueFd own_;
  int quickFd_ = -1;  // where Write may write at once: fd_ or own_, or none (-1)
  std::atomic<int> ownFailure_{0};
  std::atomic<int>* failure_;  // options.failure, else &ownFailure_
  std::mutex mu_;
  // When the waiting ends for good: patience after the first wait that met
  // the interrupt. Guarded by mu_.
  std::optional<std::chrono::steady_clock::time_point> giveUpAt_;
};

}  // namespace platform::slog
