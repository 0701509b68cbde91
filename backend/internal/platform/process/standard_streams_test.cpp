// Each case runs in a child process of its own, which closes some of its
// standard streams before the call.

#include "internal/platform/process/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace platform::process;
using ::testing::ExitedWithCode;

// What descriptor fd is now: for one that was left open, "kept" when it is
// still the file it was (before); for one that was closed, the file /proc
// names and its access mode.
std::string describe(int fd, bool wasClosed, const struct stat& before) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return "closed";
  if (!wasClosed) return now.st_dev == before.st_dev && now.st_ino == before.st_ino ? "kept" : "replaced";
  char target[PATH_MAX] = {};
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
  return std::string(n > 0 ? target : "?") + (mode == O_RDONLY ? " r" : mode == O_WRONLY ? " w" : " rw");
}

// Closes the descriptors in closed, makes the call, and tells what each
// stream is and whether the next open() takes one of them. (Descriptors
// above 2 may be open already, inherited from whoever runs the test.)
std::string afterClosing(const std::vector<int>& closed) {
  struct stat before[3] = {};
  for (int fd = 0; fd <= 2; ++fd) fstat(fd, &before[fd]);
  for (int fd : closed) close(fd);
  platform::Result<> r = OpenClosedStandardStreams();
  std::string seen = r ? "ok" : r.error().Text();
  for (int fd = 0; fd <= 2; ++fd) {
    const bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
    seen += ", " + std::to_string(fd) + ": " + describe(fd, wasClosed, before[fd]);
  }
  const int next = open("/dev/null", O_RDONLY);
  return seen + ", next " + (next > 2 ? std::string("above 2") : std::to_string(next));
}

struct ClosedCase {
  std::vector<int> closed;
  const char* seen;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.seen; }

class ClosedStandardStreams : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStandardStreams, AreOpenedOnDevNullAndTheOthersKept) {
  const ClosedCase& c = GetParam();
  EXPECT_EXIT(
      {
        // The death test reads the child's standard error: keep a copy of
        // it above the standard streams to report on.
        const int report = fcntl(2, F_DUPFD_CLOEXEC, 10);
        std::string seen = afterClosing(c.closed) + "\n";
        (void)!write(report, seen.data(), seen.size());  // the exit status tells too
        std::_Exit(seen == std::string(c.seen) + "\n" ? 0 : 1);
      },
      ExitedWithCode(0), std::string("^") + c.seen + "\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedStandardStreams,
    ::testing::Values(ClosedCase{{}, "ok, 0: kept, 1: kept, 2: kept, next above 2"},
                      ClosedCase{{0}, "ok, 0: /dev/null r, 1: kept, 2: kept, next above 2"},
                      ClosedCase{{1}, "ok, 0: kept, 1: /dev/null w, 2: kept, next above 2"},
                      ClosedCase{{2}, "ok, 0: kept, 1: kept, 2: /dev/null w, next above 2"},
                      ClosedCase{{0, 2}, "ok, 0: /dev/null r, 1: kept, 2: /dev/null w, next above 2"},
                      ClosedCase{{0, 1, 2}, "ok, 0: /dev/null r, 1: /dev/null w, 2: /dev/null w, next above 2"}),
    [](const auto& testInfo) {
      std::string name = "Closed";
      for (int fd : testInfo.param.closed) name += std::to_string(fd);
      return testInfo.param.closed.empty() ? std::string("NoneClosed") : name;
    });

}  // namespace
