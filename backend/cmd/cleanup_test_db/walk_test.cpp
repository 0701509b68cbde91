// The walk over the fourteen test instances in process, with a scripted
// step: the table's order, empty ports skipped, the first failure ending
// the walk or, visiting all, not; the lines of a parallel walk in table
// order, an exception as a failure, and an interrupt between instances.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/cleanup_test_db/walk_test_support.h"

namespace cleanup {
namespace {

using testing::CapturedLog;
using testing::defaultPort;
using testing::kAllJobs;
using testing::kInstanceCount;
using testing::kLastInstance;
using testing::kTestInstances;
using testing::outcome;
using testing::ScriptedStep;

// The settings with every instance on its default port but those in
// emptyPorts.
config::EnvVariables settings(const std::set<size_t>& emptyPorts) {
  std::vector<std::string> ports = testing::defaultPorts();
  for (size_t i : emptyPorts) ports[i] = "";
  return testing::settingsWithPorts(ports);
}

std::string visitLine(size_t i) { return testing::visitLine(i, defaultPort(i)); }

struct WalkCase {
  const char* name;
  std::set<size_t> emptyPorts;
  std::set<std::string_view> failing;
  std::vector<size_t> visited;  // the places called, in table order
  std::string error;            // empty: the walk succeeds
};

std::vector<size_t> places(size_t from, size_t to, const std::set<size_t>& skipped = {}) {
  std::vector<size_t> out;
  for (size_t i = from; i < to; ++i) {
    if (!skipped.contains(i)) out.push_back(i);
  }
  return out;
}

std::set<size_t> allPlaces() {
  const std::vector<size_t> all = places(0, kInstanceCount);
  return {all.begin(), all.end()};
}

const std::string_view kLastLabel = kTestInstances[kLastInstance].label;

// The error of the last instance on its default port, failed with "refused".
std::string lastRefused() {
  return "PG " + std::string(kLastLabel) + " on db.test:" + defaultPort(kLastInstance) + ": refused";
}

const WalkCase kWalkCases[] = {
    {"every instance, in table order", {}, {}, places(0, kInstanceCount), ""},
    {"empty ports are skipped, the first and the last too", {0, 4, kLastInstance}, {}, places(0, kInstanceCount, {0, 4, kLastInstance}), ""},
    {"every port empty", allPlaces(), {}, {}, ""},
    {"the third fails: no later instance", {}, {"logical-14", "logical-16"}, places(0, 3),
     "PG logical-14 on db.test:5402: refused"},
    {"the last fails", {}, {kLastLabel}, places(0, kInstanceCount), lastRefused()},
    {"a failure after a skipped instance", {1}, {"logical-14"}, {0, 2}, "PG logical-14 on db.test:5402: refused"},
};

std::vector<std::string> expectedCalls(const std::vector<size_t>& visited) {
  std::vector<std::string> out;
  for (size_t i : visited) out.push_back(std::string(kTestInstances[i].label) + " db.test " + std::to_string(5400 + i));
  return out;
}

std::vector<std::string> expectedLines(const std::vector<size_t>& visited) {
  std::vector<std::string> out;
  for (size_t i : visited) out.push_back(visitLine(i));
  return out;
}

TEST(Walk, VisitsTheTableInOrderUntilTheFirstFailure) {
  for (const WalkCase& c : kWalkCases) {
    CapturedLog captured;
    ScriptedStep step(c.failing);
    const config::EnvVariables env = settings(c.emptyPorts);
    EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, env, 1, step.Step())), c.error) << c.name;
    EXPECT_EQ(step.Calls(), expectedCalls(c.visited)) << c.name;
    EXPECT_EQ(captured.sink->Lines(), expectedLines(c.visited)) << c.name;
  }
}

// Several at once: every instance that has a port is visited once, and the
// lines are those of the walk one by one.
TEST(Walk, AParallelWalkWritesTheLinesOfTheWalkOneByOne) {
  for (int jobs : {2, 3, kAllJobs}) {
    for (const std::set<size_t>& empty : {std::set<size_t>{}, std::set<size_t>{0, 5, kLastInstance}}) {
      CapturedLog captured;
      ScriptedStep step({});
      const config::EnvVariables env = settings(empty);
      EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, env, jobs, step.Step())), "") << jobs;
      std::vector<std::string> calls = step.Calls();
      std::sort(calls.begin(), calls.end());
      std::vector<std::string> want = expectedCalls(places(0, kInstanceCount, empty));
      std::sort(want.begin(), want.end());
      EXPECT_EQ(calls, want) << jobs;
      EXPECT_EQ(captured.sink->Lines(), expectedLines(places(0, kInstanceCount, empty))) << jobs;
    }
  }
}

// Which later instances had started when the sixth failed is up to the
// threads. They are always a run of the table from its start: those are
// written, in table order, and the error is the first failure's in table
// order, though a later instance fails too; that one, when it ran, is
// followed by its warning.
TEST(Walk, AFailureInAParallelWalkIsReportedAsOneByOne) {
  for (int jobs : {2, kAllJobs}) {
    CapturedLog captured;
    ScriptedStep step({"logical-17", "physical-17"});
    const config::EnvVariables env = settings({});
    EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, env, jobs, step.Step())),
              "PG logical-17 on db.test:5405: refused")
        << jobs;
    std::vector<std::string> calls = step.Calls();
    ASSERT_GE(calls.size(), 6u) << jobs;
    std::sort(calls.begin(), calls.end());
    std::vector<std::string> want = expectedCalls(places(0, calls.size()));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls, want) << jobs;
    std::vector<std::string> lines = expectedLines(places(0, calls.size()));
    if (calls.size() > 7) lines.insert(lines.begin() + 8, testing::failedLine(7, "5407", "refused"));
    EXPECT_EQ(captured.sink->Lines(), lines) << jobs;
  }
}

struct VisitAllCase {
  const char* name;
  std::set<std::string_view> failing;
  std::string error;
};

const VisitAllCase kVisitAllCases[] = {
    {"nothing fails", {}, ""},
    {"failures in the middle and at the end", {"logical-14", "logical-16", kLastLabel},
     "PG logical-14 on db.test:5402: refused"},
    {"the first and the last fail", {"logical-12", kLastLabel},
     "PG logical-12 on db.test:5400: refused"},
};

// Every instance is visited and written, one by one or at once, whatever
// fails; the error is the first failure's in table order, and the walk
// writes no line of its own.
TEST(Walk, VisitingAllGoesOnPastEveryFailure) {
  for (const VisitAllCase& c : kVisitAllCases) {
    for (int jobs : {1, 3, kAllJobs}) {
      CapturedLog captured;
      ScriptedStep step(c.failing);
      EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, settings({}), jobs, step.Step(), WalkMode::VisitAll)),
                c.error)
          << c.name << ", jobs " << jobs;
      std::vector<std::string> calls = step.Calls();
      std::vector<std::string> want = expectedCalls(places(0, kInstanceCount));
      if (jobs > 1) {
        std::sort(calls.begin(), calls.end());
        std::sort(want.begin(), want.end());
      }
      EXPECT_EQ(calls, want) << c.name << ", jobs " << jobs;
      EXPECT_EQ(captured.sink->Lines(), expectedLines(places(0, kInstanceCount))) << c.name << ", jobs " << jobs;
    }
  }
}

struct ThrowCase {
  const char* name;
  void (*toss)();
  std::string cause;
};

const ThrowCase kThrowCases[] = {
    {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
    {"a standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
    {"anything else", [] { throw 7; }, "unknown exception"},
};

// The fourth instance's step throws after its line: it is that instance's
// failure, on a worker thread as on the caller's. With fourteen at once
// every step is running before any ends, so all are visited and written.
TEST(Walk, AnExceptionInAStepIsThatInstancesFailure) {
  for (const ThrowCase& c : kThrowCases) {
    for (int jobs : {1, kAllJobs}) {
      testing::Meeting all(kInstanceCount);
      ScriptedStep step({}, [&](size_t place) -> Result<> {
        if (jobs > 1 && !all.Arrive()) return platform::Fail("the steps did not meet");
        if (place == 3) c.toss();
        return {};
      });
      CapturedLog captured;
      EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, settings({}), jobs, step.Step())),
                "PG logical-15 on db.test:5403: " + c.cause)
          << c.name << ", jobs " << jobs;
      EXPECT_EQ(captured.sink->Lines(), expectedLines(jobs == 1 ? places(0, 4) : places(0, kInstanceCount)))
          << c.name << ", jobs " << jobs;
    }
  }
}

struct OneByOneInterruptCase {
  const char* name;
  WalkMode mode;
  std::set<std::string_view> failing;
  std::string error;
};

const OneByOneInterruptCase kOneByOneInterruptCases[] = {
    {"nothing failed", WalkMode::StopAtFirstFailure, {}, "interrupted"},
    {"visiting all, after a failure", WalkMode::VisitAll, {"logical-13"}, "PG logical-13 on db.test:5401: refused"},
};

// The interrupt arrives during the fourth instance: it finishes, and no
// later instance is started.
TEST(Walk, AnInterruptStartsNoFurtherInstance) {
  for (const OneByOneInterruptCase& c : kOneByOneInterruptCases) {
    std::atomic<int> signal{0};
    ScriptedStep step(c.failing, [&](size_t place) -> Result<> {
      if (place == 3) signal = SIGINT;
      if (c.failing.contains(kTestInstances[place].label)) return platform::Fail("refused");
      return {};
    });
    CapturedLog captured;
    EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, settings({}), 1, step.Step(), c.mode,
                                                 [&] { return signal.load(); })),
              c.error)
        << c.name;
    EXPECT_EQ(step.Calls(), expectedCalls(places(0, 4))) << c.name;
    EXPECT_EQ(captured.sink->Lines(), expectedLines(places(0, 4))) << c.name;
  }
}

}  // namespace
}  // namespace cleanup
