#include "internal/platform/process/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::process {

namespace {

constexpr const char* kStreamNames[] = {"standard input", "standard output", "standard error"};

}  // namespace

Result<> OpenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open() returns fd itself
    // (and O_CLOEXEC stays off: a standard stream is inherited as usual).
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == -1) {
      return Fail(SystemError(std::string("open /dev/null as ") + kStreamNames[fd], errno));
    }
  }
  return {};
}

// Process-wide, as standard output is: the logger's lines and those of the
// shipping go to it through sinks of their own.
std::atomic<int>& StdoutFailure() {
  static constinit std::atomic<int> failure{0};
  return failure;
}

}  // namespace platform::process
