#include "internal/platform/slog/fd_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/fs/fd.h"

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

// How the interruptible sink reaches its descriptor without blocking.
enum class Route {
  Own,        // a non-blocking description of its own (pipes, terminals)
  Send,       // sends that do not block (sockets)
  PollFirst,  // a pipe or terminal it could not open anew: wait, then write
  Plain,      // files and devices that never wait on a reader
};

class InterruptibleFdSink : public LineSink {
 public:
  InterruptibleFdSink(int fd, InterruptibleSinkOptions options) : fd_(fd), options_(options) { chooseRoute(); }

  Result<> WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      if (route_ == Route::PollFirst && !waitWritable()) return Fail(SystemError("write", EAGAIN));
      ssize_t n = writeSome(line);
      if (n >= 0) {
        line.remove_prefix(size_t(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SystemError("write", errno));
      if (!waitWritable()) return Fail(SystemError("write", EAGAIN));
    }
    return {};
  }

 private:
  // A pipe or terminal gets a description of its own, so that the blocking
  // mode of the one it shares with other processes stays as they set it.
  void chooseRoute() {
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

  ssize_t writeSome(std::string_view line) {
    switch (route_) {
      case Route::Own: return ::write(own_.Get(), line.data(), line.size());
      case Route::Send: return ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      default: return ::write(fd_, line.data(), line.size());
    }
  }

  // Waits until the descriptor takes bytes again; false once the interrupt
  // has used up the patience.
  bool waitWritable() {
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

  int fd_;
  InterruptibleSinkOptions options_;
  Route route_ = Route::Plain;
  fs::UniqueFd own_;
  std::mutex mu_;
  // When the waiting ends for good: patience after the first wait that met
  // the interrupt. Guarded by mu_.
  std::optional<std::chrono::steady_clock::time_point> giveUpAt_;
};

}  // namespace

std::shared_ptr<LineSink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

std::shared_ptr<LineSink> NewInterruptibleFdSink(int fd, InterruptibleSinkOptions options) {
  return std::make_shared<InterruptibleFdSink>(fd, options);
}

}  // namespace platform::slog
