// Each case runs in a child process of its own: the handling is installed
// once per process, and an interrupt, once received, stays.

#include "internal/platform/process/signals.h"
#include "internal/platform/fs/fd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace platform::process;
using namespace std::chrono_literals;
using ::testing::ExitedWithCode;

// Ends the child: 0 when ok, after printing what it saw.
[[noreturn]] void finish(bool ok, const std::string& seen) {
  std::fprintf(stderr, "%s\n", seen.c_str());
  std::_Exit(ok ? 0 : 1);
}

// Installs the handling, or ends the child saying why.
void install(std::chrono::milliseconds cancelDelay = kCancelDelay) {
  if (auto r = InstallSignalHandling(cancelDelay); !r) finish(false, r.error().Text());
}

// Sends sig to this process, or ends the child saying why.
void raiseSignal(int sig) {
  if (raise(sig) != 0) finish(false, "raise " + SignalName(sig) + ": " + std::strerror(errno));
}

TEST(Signals, AWriteToAClosedPipeFailsAndTheProcessGoesOn) {
  EXPECT_EXIT(
      {
        install();
        int fds[2];
        if (pipe(fds) != 0) finish(false, "no pipe");
        platform::fs::UniqueFd readEnd(fds[0]);
        platform::fs::UniqueFd writeEnd(fds[1]);
        readEnd.Reset();
        ssize_t n = write(writeEnd.Get(), "x", 1);
        finish(n == -1 && errno == EPIPE, std::string("write: ") + std::strerror(errno));
      },
      ExitedWithCode(0), "^write: Broken pipe\n$");
}

struct SignalCase {
  int sig;
  const char* seen;  // what the child prints after it
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << SignalName(c.sig); }

class FirstSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FirstSignal, IsRecordedAndTheProcessGoesOn) {
  const SignalCase c = GetParam();
  EXPECT_EXIT(
      {
        install();
        bool before = Interrupted();
        raiseSignal(c.sig);
        const int sig = InterruptSignal();
        finish(!before && sig == c.sig,
               SignalName(sig) + " " + std::to_string(InterruptStatus(sig)) + " " + InterruptedError().Text());
      },
      ExitedWithCode(0), std::string("^") + c.seen + "\n$");
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstSignal,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT 130 interrupted"},
                                           SignalCase{SIGTERM, "SIGTERM 143 interrupted"},
                                           SignalCase{SIGHUP, "SIGHUP 129 interrupted"},
                                           SignalCase{SIGQUIT, "SIGQUIT 131 interrupted"}));

class IgnoredAtStart : public ::testing::TestWithParam<SignalCase> {};

// As `nohup cleanup_test_db` or a shell's background job starts it: the
// ignored signal interrupts nothing, the others still do.
TEST_P(IgnoredAtStart, StaysIgnored) {
  const SignalCase c = GetParam();
  EXPECT_EXIT(
      {
        if (signal(c.sig, SIG_IGN) == SIG_ERR) finish(false, "cannot ignore " + SignalName(c.sig));
        install();
        raiseSignal(c.sig);
        const int afterIgnored = InterruptSignal();
        const int other = c.sig == SIGINT ? SIGTERM : SIGINT;
        raiseSignal(other);
        finish(afterIgnored == 0 && InterruptSignal() == other,
               "after " + SignalName(c.sig) + ": " + std::to_string(afterIgnored) + ", then " +
                   SignalName(InterruptSignal()));
      },
      ExitedWithCode(0), std::string("^") + c.seen + "\n$");
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoredAtStart,
                         ::testing::Values(SignalCase{SIGINT, "after SIGINT: 0, then SIGTERM"},
                                           SignalCase{SIGTERM, "after SIGTERM: 0, then SIGINT"},
                                           SignalCase{SIGHUP, "after SIGHUP: 0, then SIGINT"},
                                           SignalCase{SIGQUIT, "after SIGQUIT: 0, then SIGINT"}));

struct TwoSignals {
  int first, second;
  int status;
};

void PrintTo(const TwoSignals& c, std::ostream* os) { *os << SignalName(c.first) << "," << SignalName(c.second); }

class SecondSignal : public ::testing::TestWithParam<TwoSignals> {};

TEST_P(SecondSignal, EndsTheProcessAtOnceWithTheStatusOfTheFirst) {
  const TwoSignals c = GetParam();
  EXPECT_EXIT(
      {
        install();
        raiseSignal(c.first);
        raiseSignal(c.second);
        finish(false, "still running");
      },
      ExitedWithCode(c.status), "^$");
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondSignal,
                         ::testing::Values(TwoSignals{SIGINT, SIGINT, 130}, TwoSignals{SIGTERM, SIGTERM, 143},
                                           TwoSignals{SIGINT, SIGTERM, 130}, TwoSignals{SIGTERM, SIGINT, 143},
                                           TwoSignals{SIGHUP, SIGHUP, 129}, TwoSignals{SIGQUIT, SIGQUIT, 131},
                                           TwoSignals{SIGHUP, SIGINT, 129}, TwoSignals{SIGQUIT, SIGTERM, 131},
                                           TwoSignals{SIGINT, SIGHUP, 130}, TwoSignals{SIGTERM, SIGQUIT, 143}));

TEST(SignalName, NamesTheInterruptsAndNumbersTheRest) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"},  {SIGHUP, "SIGHUP"},
               {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "signal 10"}, {0, "signal 0"}};
  for (const auto& c : cases) EXPECT_EQ(SignalName(c.sig), c.name);
}

// The scenarios of CancelOnInterrupt below, each run after install; each
// returns what it saw. Every wait has a bound.
constexpr auto kBound = 30s;

bool cancelledInTime(std::promise<void>& cancelled) {
  return cancelled.get_future().wait_for(kBound) == std::future_status::ready;
}

// A call in flight when sig comes.
std::string oneInFlight(int sig) {
  std::promise<void> cancelled;
  CancelOnInterrupt inFlight([&] { cancelled.set_value(); });
  raiseSignal(sig);
  return cancelledInTime(cancelled) ? "cancelled" : "not cancelled";
}

// One call ends within the delay; one still in flight when it ends is
// cancelled.
std::string earlyThenLate() {
  std::promise<void> cancelled;
  {
    CancelOnInterrupt early([] { std::fputs("early cancelled\n", stderr); });
    raiseSignal(SIGINT);
  }
  CancelOnInterrupt late([&] { cancelled.set_value(); });
  return cancelledInTime(cancelled) ? "late cancelled" : "not cancelled";
}

std::string innerGoneBeforeTheSignal() {
  std::promise<void> cancelled;
  CancelOnInterrupt outer([&] { cancelled.set_value(); });
  { CancelOnInterrupt inner([] { std::fputs("inner cancelled\n", stderr); }); }
  raiseSignal(SIGINT);
  return cancelledInTime(cancelled) ? "outer cancelled" : "not cancelled";
}

// The instance resets of a parallel run register from several threads, and
// their statements end in any order.
std::string firstOfTwoThreadsEndsFirst() {
  std::promise<void> cancelled, registered, firstGone;
  auto first = std::make_unique<CancelOnInterrupt>([] { std::fputs("first cancelled\n", stderr); });
  bool ok = false;
  std::jthread other([&] {
    CancelOnInterrupt second([&] { cancelled.set_value(); });
    registered.set_value();
    firstGone.get_future().wait();
    raiseSignal(SIGINT);
    ok = cancelledInTime(cancelled);
  });
  registered.get_future().wait();
  first.reset();  // the first to register is the first to end
  firstGone.set_value();
  other.join();
  return ok ? "second cancelled" : "not cancelled";
}

// A registration going away while its cancel runs.
std::string goneWhileItsCancelRuns() {
  std::promise<void> started;
  std::atomic<bool> done{false};
  {
    CancelOnInterrupt inFlight([&] {
      started.set_value();
      std::this_thread::sleep_for(200ms);
      done = true;
    });
    raiseSignal(SIGINT);
    started.get_future().wait();
  }
  return done ? "waited" : "did not wait";
}

struct CancelCase {
  const char* name;
  std::chrono::milliseconds delay;
  std::function<std::string()> scenario;
  const char* seen;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

const CancelCase kCancels[] = {
    {"SigintInFlight", 10ms, [] { return oneInFlight(SIGINT); }, "cancelled"},
    {"SigtermInFlight", 10ms, [] { return oneInFlight(SIGTERM); }, "cancelled"},
    {"SighupInFlight", 10ms, [] { return oneInFlight(SIGHUP); }, "cancelled"},
    {"SigquitInFlight", 10ms, [] { return oneInFlight(SIGQUIT); }, "cancelled"},
    {"ACallThatEndsWithinTheDelayIsNotCancelled", 1s, earlyThenLate, "late cancelled"},
    {"AnInnerRegistrationGoneHandsBackToTheOuterOne", 10ms, innerGoneBeforeTheSignal, "outer cancelled"},
    {"RegistrationsOfSeveralThreadsEndInAnyOrder", 10ms, firstOfTwoThreadsEndsFirst, "second cancelled"},
    {"GoingAwayWaitsForTheCancelThatRuns", 10ms, goneWhileItsCancelRuns, "waited"},
};

class CancelOnInterruptCases : public ::testing::TestWithParam<CancelCase> {};

// A call still in flight once the delay after the signal is over is
// cancelled, and only such a call.
TEST_P(CancelOnInterruptCases, CancelsTheCallsStillInFlightAfterTheDelay) {
  const CancelCase& c = GetParam();
  EXPECT_EXIT(
      {
        install(c.delay);
        const std::string seen = c.scenario();
        finish(seen == c.seen, seen);
      },
      ExitedWithCode(0), std::string("^") + c.seen + "\n$");
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelOnInterruptCases, ::testing::ValuesIn(kCancels),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
