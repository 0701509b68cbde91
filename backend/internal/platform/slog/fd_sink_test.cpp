#include "internal/platform/slog/fd_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "testsupport/child_process.h"
#include "testsupport/pipes.h"
#include "testsupport/process.h"

namespace platform::slog {
namespace {

using namespace std::chrono;
using Clock = steady_clock;
using platform::fs::UniqueFd;

// The interrupt the sinks under test ask about, and how often they asked:
// a sink asks only while it waits for room, so a count above zero is the
// latch that says a writer is waiting.
std::atomic<bool> interruptPending{false};
std::atomic<int> asked{0};
bool interrupted() {
  ++asked;
  return interruptPending.load();
}

class InterruptibleFdSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    interruptPending = false;
    asked = 0;
  }
  static InterruptibleSinkOptions options(milliseconds patience) { return {interrupted, patience, 20ms}; }
  // Waits until a sink has asked about the interrupt n times in all.
  static void waitAsked(int n) {
    auto deadline = Clock::now() + 30s;
    while (asked < n) {
      ASSERT_LT(Clock::now(), deadline) << "no writer ever waited";
      std::this_thread::sleep_for(1ms);
    }
  }
};

// Every kind of descriptor gets each line whole, and keeps the blocking
// mode its description had.
TEST_F(InterruptibleFdSinkTest, WritesWholeLinesAndLeavesTheBlockingModeAlone) {
  testsupport::TempDir dir;
  const std::string text = "time=\"2025/03/07 14:05:09\" msg=first\nmsg=second k=v\n";
  auto pipeEnds = [] {
    testsupport::Pipe p = testsupport::NewPipe(65536);
    return std::pair{std::move(p.write), std::move(p.read)};
  };
  auto socketEnds = [] {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  };
  auto fileEnds = [&] {
    std::string path = (dir.Path() / "out").string();
    return std::pair{UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
                     UniqueFd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600))};
  };
  const struct {
    const char* name;
    std::function<std::pair<UniqueFd, UniqueFd>()> open;  // the written end, then the read end
  } cases[] = {{"pipe", pipeEnds}, {"socket", socketEnds}, {"file", fileEnds}};
  for (const auto& c : cases) {
    auto [out, in] = c.open();
    ASSERT_TRUE(out.Valid() && in.Valid()) << c.name;
    const int flags = fcntl(out.Get(), F_GETFL);
    auto sink = NewInterruptibleFdSink(out.Get(), options(1s));
    ASSERT_TRUE(sink->WriteLine("time=\"2025/03/07 14:05:09\" msg=first\n")) << c.name;
    ASSERT_TRUE(sink->WriteLine("msg=second k=v\n")) << c.name;
    EXPECT_EQ(fcntl(out.Get(), F_GETFL), flags) << c.name;
    char buf[256];
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), text) << c.name;
    EXPECT_EQ(asked, 0) << c.name;  // nothing ever waited
  }
}

// A pipe with no room holds the line back until the reader takes some,
// however long that is: no interrupt, no loss.
TEST_F(InterruptibleFdSinkTest, AFullPipeHoldsTheLineUntilTheReaderTakesSome) {
  testsupport::Pipe p = testsupport::NewPipe(4096);
  const std::string filler(testsupport::FillPipe(p.write.Get()), 'f');
  auto sink = NewInterruptibleFdSink(p.write.Get(), options(1s));
  std::thread writer([&] { EXPECT_TRUE(sink->WriteLine("msg=held\n")); });
  waitAsked(3);  // it waited for several slices
  std::string got = testsupport::DrainPipe(p.read.Get());  // the line may follow as soon as there is room
  writer.join();
  got += testsupport::DrainPipe(p.read.Get());
  EXPECT_EQ(got, filler + "msg=held\n");
}

// Once an interrupt is pending, writers wait at most the patience in all,
// the one in the write and the one queued on the sink's lock alike; then
// the lines are lost, and later ones are lost at once.
TEST_F(InterruptibleFdSinkTest, AnInterruptEndsTheWaitAfterThePatience) {
  constexpr auto kPatience = 1s;
  const struct {
    const char* name;
    bool beforeTheLines;
  } cases[] = {{"interrupt before the lines", true}, {"interrupt while they wait", false}};
  for (const auto& c : cases) {
    SetUp();
    testsupport::Pipe p = testsupport::NewPipe(4096);
    const std::string filler(testsupport::FillPipe(p.write.Get()), 'f');
    auto sink = NewInterruptibleFdSink(p.write.Get(), options(kPatience));
    if (c.beforeTheLines) interruptPending = true;
    Clock::time_point interruptAt = Clock::now();
    std::vector<std::string> errors(2);
    std::vector<std::thread> writers;
    for (size_t i = 0; i < errors.size(); ++i) {
      writers.emplace_back([&, i] {
        auto r = sink->WriteLine("msg=lost\n");
        errors[i] = r ? "written" : r.error().Text();
      });
    }
    if (!c.beforeTheLines) {
      waitAsked(1);
      interruptAt = Clock::now();
      interruptPending = true;
    }
    for (auto& w : writers) w.join();
    auto waited = Clock::now() - interruptAt;
    EXPECT_GE(waited, kPatience - 20ms) << c.name;  // a slice may pass before the interrupt is seen
    EXPECT_LT(waited, kPatience + 10s) << c.name;
    for (const std::string& e : errors) EXPECT_EQ(e, "write: Resource temporarily unavailable") << c.name;

    auto later = Clock::now();
    auto r = sink->WriteLine("msg=later\n");
    EXPECT_LT(Clock::now() - later, kPatience) << c.name;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "write: Resource temporarily unavailable");
    EXPECT_EQ(testsupport::DrainPipe(p.read.Get()), filler) << c.name;  // nothing torn
  }
}

// Lines arrive whole, never mixed with another thread's: short ones, which
// a pipe takes in one write or not at all, and lines longer than the pipe,
// which go out in parts as the reader takes them.
TEST_F(InterruptibleFdSinkTest, ConcurrentLinesArriveWhole) {
  for (size_t length : {size_t{300}, size_t{10000}}) {
    testsupport::Pipe p = testsupport::NewPipe(4096);
    auto sink = NewInterruptibleFdSink(p.write.Get(), options(1s));
    constexpr int kThreads = 3, kLines = 200;
    std::vector<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kLines; ++i) {
        want.push_back("t" + std::to_string(t) + "-" + std::to_string(i) + std::string(length, char('a' + t)));
      }
    }
    std::string got;
    std::thread reader([&] {
      char buf[1000];
      for (ssize_t n; (n = ::read(p.read.Get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) EXPECT_TRUE(sink->WriteLine(want[size_t(t * kLines + i)] + "\n"));
      });
    }
    for (auto& w : writers) w.join();
    sink.reset();
    p.write.Reset();
    reader.join();
    std::vector<std::string> lines = testsupport::Lines(got);
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want) << length;
  }
}

// The failure a sink keeps is that of an output that lost a line; a
// reader that went away loses nothing anyone would read.
TEST(FdSinkFailure, KeepsTheFirstFailureButThatOfAReaderGone) {
  // A socket, which the sink writes without SIGPIPE; its reader closed.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd gone(ends[0]), reader(ends[1]);
  reader.Reset();
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.Valid());
  const struct {
    const char* name;
    int fd;
    const char* error;
    int kept;
  } cases[] = {{"a full device", full.Get(), "write: No space left on device", ENOSPC},
               {"a reader gone", gone.Get(), "write: Broken pipe", 0}};
  for (const auto& c : cases) {
    std::atomic<int> failure{0};
    InterruptibleSinkOptions options;
    options.failure = &failure;
    auto sink = NewInterruptibleFdSink(c.fd, options);
    for (int line = 0; line < 2; ++line) {
      auto r = sink->WriteLine("msg=lost\n");
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
    EXPECT_EQ(failure.load(), c.kept) << c.name;
  }
}

// A line cut short by a full disk (here a file size limit, which a child
// process sets for itself and then lifts, as a disk may get room again) is
// the last that reaches the file, from that sink and from every other one
// that shares its failure: the file holds a prefix of the lines.
TEST(FdSinkFailure, NothingFollowsALineCutShort) {
  testsupport::TempDir dir;
  const std::string path = (dir.Path() / "out").string();
  const std::string first = "msg=first\n", second = "msg=second k=v\n";
  constexpr size_t kRoom = 14;  // the first line and a few bytes of the second
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls and the sinks in here, then _exit: 0 when every
    // write did as it should.
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = kRoom;
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) _exit(11);
    std::atomic<int> failure{0};
    InterruptibleSinkOptions options;
    options.failure = &failure;
    auto sink = NewInterruptibleFdSink(fd, options), other = NewInterruptibleFdSink(fd, options);
    if (!sink->WriteLine(first)) _exit(12);
    auto cut = sink->WriteLine(second);
    bool asTheyShould = !cut && cut.error().Text() == "write: File too large" && failure.load() == EFBIG;
    limit.rlim_cur = hard;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(13);
    for (auto* s : {&sink, &other}) {
      auto r = (*s)->WriteLine("msg=later\n");
      asTheyShould = asTheyShould && !r && r.error().Text() == "write: File too large";
    }
    _exit(asTheyShould ? 0 : 14);
  }
  testsupport::ChildProcess child(pid);
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(testsupport::ReadFile(path), (first + second).substr(0, kRoom));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a write did not fail with the failure of the cut line";
}

}  // namespace
}  // namespace platform::slog
