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
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace platform::process;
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

struct NamedSignal {
  int sig;
  const char* name;
};

void PrintTo(const NamedSignal& s, std::ostream* os) { *os << s.name; }

class CancelAfterSignal : public ::testing::TestWithParam<NamedSignal> {};

TEST_P(CancelAfterSignal, ACallStillBlockedAfterTheDelayIsCancelled) {
  const int sig = GetParam().sig;
  EXPECT_EXIT(
      {
        install(std::chrono::milliseconds(10));
        std::promise<void> cancelled;
        CancelOnInterrupt inFlight([&] { cancelled.set_value(); });
        raiseSignal(sig);
        bool ok = cancelled.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        finish(ok, ok ? "cancelled" : "not cancelled");
      },
      ExitedWithCode(0), "^cancelled\n$");
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelAfterSignal,
                         ::testing::Values(NamedSignal{SIGINT, "SIGINT"}, NamedSignal{SIGTERM, "SIGTERM"},
                                           NamedSignal{SIGHUP, "SIGHUP"}, NamedSignal{SIGQUIT, "SIGQUIT"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(CancelOnInterrupt, ACallThatEndsWithinTheDelayIsNotCancelled) {
  EXPECT_EXIT(
      {
        install(std::chrono::seconds(1));
        std::promise<void> cancelled;
        {
          CancelOnInterrupt early([] { std::fputs("early cancelled\n", stderr); });
          raiseSignal(SIGINT);
        }
        // Still in flight when the delay ends: this one is cancelled.
        CancelOnInterrupt late([&] { cancelled.set_value(); });
        bool ok = cancelled.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        finish(ok, ok ? "late cancelled" : "not cancelled");
      },
      ExitedWithCode(0), "^late cancelled\n$");
}

TEST(CancelOnInterrupt, AnInnerRegistrationGoneHandsBackToTheOuterOne) {
  EXPECT_EXIT(
      {
        install(std::chrono::milliseconds(10));
        std::promise<void> cancelled;
        CancelOnInterrupt outer([&] { cancelled.set_value(); });
        { CancelOnInterrupt inner([] { std::fputs("inner cancelled\n", stderr); }); }
        raiseSignal(SIGINT);
        bool ok = cancelled.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        finish(ok, ok ? "outer cancelled" : "not cancelled");
      },
      ExitedWithCode(0), "^outer cancelled\n$");
}

// The instance resets of a parallel run register from several threads, and
// their statements end in any order: each one still in flight is cancelled.
TEST(CancelOnInterrupt, RegistrationsOfSeveralThreadsEndInAnyOrder) {
  EXPECT_EXIT(
      {
        install(std::chrono::milliseconds(10));
        std::promise<void> cancelled;
        auto first = std::make_unique<CancelOnInterrupt>([] { std::fputs("first cancelled\n", stderr); });
        std::promise<void> registered;
        std::promise<void> firstGone;
        bool ok = false;
        std::jthread other([&] {
          CancelOnInterrupt second([&] { cancelled.set_value(); });
          registered.set_value();
          firstGone.get_future().wait();
          raiseSignal(SIGINT);
          ok = cancelled.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        });
        registered.get_future().wait();
        first.reset();  // the first to register is the first to end
        firstGone.set_value();
        other.join();
        finish(ok, ok ? "second cancelled" : "not cancelled");
      },
      ExitedWithCode(0), "^second cancelled\n$");
}

TEST(CancelOnInterrupt, GoingAwayWaitsForTheCancelThatRuns) {
  EXPECT_EXIT(
      {
        install(std::chrono::milliseconds(10));
        std::promise<void> started;
        std::atomic<bool> done{false};
        {
          CancelOnInterrupt inFlight([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            done = true;
          });
          raiseSignal(SIGINT);
          started.get_future().wait();
        }
        finish(done, done ? "waited" : "did not wait");
      },
      ExitedWithCode(0), "^waited\n$");
}

}  // namespace
