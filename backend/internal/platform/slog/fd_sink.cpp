#include "internal/platform/slog/fd_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace platform::slog {

namespace {

// A reader that went away is no failure of the output: the process goes on
// writing as if someone still read (`| head`).
bool readerGone(int err) { return err == EPIPE || err == ECONNRESET; }

}  // namespace

FdLineSink::FdLineSink(int fd, InterruptibleSinkOptions options, bool plainOnly)
    : fd_(fd), options_(options), failure_(options.failure ? options.failure : &ownFailure_) {
  if (!plainOnly) chooseRoute();
  if (route_ == Route::Plain) quickFd_ = fd_;
  if (route_ == Route::Own) quickFd_ = own_.Get();
}

// A pipe or terminal gets a description of its own, so that the blocking
// mode of the one it shares with other processes stays as they set it.
void FdLineSink::chooseRoute() {
  struct stat st{};
  if (fstat(fd_, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    route_ = Route::Send;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !isatty(fd_)) return;
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  own_ = fs::UniqueFd(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  route_ = own_.Valid() ? Route::Own : Route::PollFirst;
}

Result<> FdLineSink::finish(std::string_view line, ssize_t written, int err) {
  if (const int failed = failure_->load(std::memory_order_relaxed); failed != 0) {
    return Fail(SystemError("write", failed));
  }
  for (;;) {
    if (written > 0) line.remove_prefix(size_t(written));
    if (line.empty()) return {};
    if (written < 0 && err != EINTR) {
      if (err != EAGAIN && err != EWOULDBLOCK) {
        int none = 0;
        if (!readerGone(err)) failure_->compare_exchange_strong(none, err, std::memory_order_relaxed);
        return Fail(SystemError("write", err));
      }
      if (!waitWritable()) return Fail(SystemError("write", EAGAIN));
    }
    if (route_ == Route::PollFirst && !waitWritable()) return Fail(SystemError("write", EAGAIN));
    written = writeSome(line);
    err = written < 0 ? errno : 0;
  }
}

ssize_t FdLineSink::writeSome(std::string_view line) {
  switch (route_) {
    case Route::Own: return ::write(own_.Get(), line.data(), line.size());
    case Route::Send: return ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    default: return ::write(fd_, line.data(), line.size());
  }
}

// Waits until the descriptor takes bytes again; false once the interrupt
// has used up the patience.
bool FdLineSink::waitWritable() {
  for (;;) {
    auto wait = options_.slice;
    if (options_.interrupted && options_.interrupted()) {
      auto now = std::chrono::steady_clock::now();
      if (!giveUpAt_) giveUpAt_ = now + options_.patience;
      if (now >= *giveUpAt_) return false;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt_ - now));
    }
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    // Writable, or a failure that the next write reports.
    if (r > 0 || (r < 0 && errno != EINTR)) return true;
  }
}

std::shared_ptr<LineSink> NewFdSink(int fd) { return std::make_shared<FdLineSink>(fd, InterruptibleSinkOptions{}, true); }

std::shared_ptr<LineSink> NewInterruptibleFdSink(int fd, InterruptibleSinkOptions options) {
  return std::make_shared<FdLineSink>(fd, options, false);
}

}  // namespace platform::slog
