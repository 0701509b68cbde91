// The parallel walk in process, with a scripted step whose instances meet
// where the test needs them at once: the instances of one server visited
// one after another by one thread, a warning for each failure but the
// first, and the lines of the instances done written at an interrupt.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cleanup_test_db/walk_test_support.h"

namespace cleanup {
namespace {

using testing::CapturedLog;
using testing::failedLine;
using testing::kAllJobs;
using testing::kLastInstance;
using testing::kTestInstances;
using testing::Meeting;
using testing::outcome;
using testing::ScriptedStep;
using testing::visitLine;

// Places 0, 3 and 7 name one server, 1 and 2 another, the others one
// each: three servers fewer than instances (eleven of fourteen).
std::vector<std::string> sharedPorts() {
  std::vector<std::string> ports = testing::defaultPorts();
  ports[0] = ports[3] = ports[7] = "6000";
  ports[1] = ports[2] = "6001";
  return ports;
}

constexpr size_t kSharedPortsServers = testing::kInstanceCount - 3;

// The servers of sharedPorts, their ports written with leading zeros at
// some places: the same two servers.
std::vector<std::string> zeroPaddedSharedPorts() {
  std::vector<std::string> ports = sharedPorts();
  ports[3] = "06000";
  ports[7] = "0006000";
  ports[2] = "06001";
  return ports;
}

std::vector<std::string> visitLines(const std::vector<size_t>& visited, const std::vector<std::string>& ports) {
  std::vector<std::string> out;
  for (size_t i : visited) out.push_back(visitLine(i, ports[i]));
  return out;
}

std::vector<size_t> allPlaces() {
  std::vector<size_t> out;
  for (size_t i = 0; i < kTestInstances.size(); ++i) out.push_back(i);
  return out;
}

// With fourteen at once, the first instance of every server is inside its
// step before any of them ends, so the servers are visited at once. Each
// line keeps its port as written.
TEST(ParallelWalk, TheInstancesOfOneServerAreVisitedOneAfterAnotherByOneThread) {
  for (const std::vector<std::string>& ports : {sharedPorts(), zeroPaddedSharedPorts()}) {
    for (int jobs : {2, 3, kAllJobs}) {
      SCOPED_TRACE("ports " + ports[0] + "," + ports[3] + "," + ports[7] + ", --jobs " + std::to_string(jobs));
      Meeting firsts(kSharedPortsServers);
      ScriptedStep step({}, [&](size_t place) -> Result<> {
        const bool first = place != 2 && place != 3 && place != 7;
        if (jobs == kAllJobs && first && !firsts.Arrive()) return platform::Fail("the servers were not visited at once");
        return {};
      });
      CapturedLog captured;
      EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, testing::settingsWithPorts(ports), jobs, step.Step())),
                "");
      EXPECT_EQ(step.SharedServers(), std::set<std::string>{});
      std::map<std::string, std::vector<size_t>> byServer = step.PlacesByServer();
      EXPECT_EQ(byServer["6000"], (std::vector<size_t>{0, 3, 7}));
      EXPECT_EQ(byServer["6001"], (std::vector<size_t>{1, 2}));
      EXPECT_EQ(captured.sink->Lines(), visitLines(allPlaces(), ports));
    }
  }
}

// The first instance of a server fails once the first instances of all
// eleven are running: the thread of that server starts none of its
// others, unless every instance is to be visited.
TEST(ParallelWalk, AFailureEndsTheVisitsOfItsServer) {
  const std::vector<std::string> ports = sharedPorts();
  for (WalkMode mode : {WalkMode::StopAtFirstFailure, WalkMode::VisitAll}) {
    Meeting firsts(kSharedPortsServers);
    ScriptedStep step({}, [&](size_t place) -> Result<> {
      const bool first = place != 2 && place != 3 && place != 7;
      if (first && !firsts.Arrive()) return platform::Fail("the servers were not visited at once");
      if (place == 0) return platform::Fail("refused");
      return {};
    });
    CapturedLog captured;
    EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, testing::settingsWithPorts(ports), kAllJobs, step.Step(), mode)),
              "PG logical-12 on db.test:6000: refused");
    const std::vector<size_t> want = mode == WalkMode::VisitAll ? std::vector<size_t>{0, 3, 7} : std::vector<size_t>{0};
    EXPECT_EQ(step.PlacesByServer()["6000"], want);
  }
}

struct WarnCase {
  const char* name;
  int jobs;
  std::set<size_t> failing;  // with "refused"
  size_t meeting;            // the first places, inside their steps at once before any ends
  std::vector<std::string> lines;
  std::string error;
};

const std::string kRefused = "refused";

std::vector<std::string> allWithWarnings() {
  std::vector<std::string> lines;
  for (size_t i = 0; i < kTestInstances.size(); ++i) {
    lines.push_back(visitLine(i, testing::defaultPort(i)));
    if (i == 6 || i == 11) lines.push_back(failedLine(i, testing::defaultPort(i), kRefused));
  }
  return lines;
}

const WarnCase kWarnCases[] = {
    {"three of all at once", kAllJobs, {2, 6, 11}, testing::kInstanceCount, allWithWarnings(), "PG logical-14 on db.test:5402: refused"},
    {"the first two, two at once",
     2,
     {0, 1},
     2,
     {visitLine(0, "5400"), visitLine(1, "5401"), failedLine(1, "5401", kRefused)},
     "PG logical-12 on db.test:5400: refused"},
};

// Instances that fail at once: the first in table order is the walk's
// error, each other one is followed by its warning.
TEST(ParallelWalk, EachFailureButTheFirstIsWarnedOf) {
  for (const WarnCase& c : kWarnCases) {
    Meeting meeting(c.meeting);
    ScriptedStep step({}, [&](size_t place) -> Result<> {
      if (place < c.meeting && !meeting.Arrive()) return platform::Fail("the steps did not meet");
      if (c.failing.contains(place)) return platform::Fail(kRefused);
      return {};
    });
    CapturedLog captured;
    EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, testing::settingsWithPorts(testing::defaultPorts()),
                                                 c.jobs, step.Step())),
              c.error)
        << c.name;
    EXPECT_EQ(captured.sink->Lines(), c.lines) << c.name;
  }
}

struct InterruptCase {
  const char* name;
  size_t at;                 // the place during whose step the interrupt arrives
  std::set<size_t> failing;  // with "interrupted"
  std::string error;
};

const InterruptCase kInterruptCases[] = {
    {"during the last of the others", kLastInstance, {}, ""},
    {"half-way through the others", 5, {}, "interrupted"},
    {"both running instances fail with it", 5, {0, 5}, "PG logical-12 on db.test:6000: interrupted"},
};

// Two at once: the first instance, on a server of its own, runs until the
// test lets it end; the other thirteen name one server, visited one after
// another. The interrupt arrives while the first and one of the others
// run: the lines of those done are written at once, in table order, and
// the two running ones are written as they end; none is started after it,
// and no failure is warned of.
TEST(ParallelWalk, AnInterruptWritesTheLinesOfEveryInstanceDone) {
  std::vector<std::string> ports(kTestInstances.size(), "6001");
  ports[0] = "6000";
  for (const InterruptCase& c : kInterruptCases) {
    std::atomic<int> signal{0};
    testing::WatchedLog watched;
    Meeting bothRunning(2);
    ScriptedStep step({}, [&](size_t place) -> Result<> {
      bool written = true;
      if (place == c.at) {
        if (!bothRunning.Arrive()) return platform::Fail("the first instance did not run");
        signal = SIGINT;
        written = watched.sink->WaitForLines(c.at - 1);
      } else if (place == 0) {
        if (!bothRunning.Arrive()) return platform::Fail("the others did not run");
        written = watched.sink->WaitForLines(c.at);
      }
      if (!written) return platform::Fail("the lines of the instances done were not written");
      if (c.failing.contains(place)) return platform::Fail("interrupted");
      return {};
    });
    EXPECT_EQ(outcome(walkTestPostgresContainers(watched.log, testing::settingsWithPorts(ports), 2, step.Step(),
                                                 WalkMode::StopAtFirstFailure, [&] { return signal.load(); })),
              c.error)
        << c.name;
    std::vector<size_t> visited;
    for (size_t i = 1; i <= c.at; ++i) visited.push_back(i);
    visited.push_back(0);
    EXPECT_EQ(watched.sink->Lines(), visitLines(visited, ports)) << c.name;
    EXPECT_EQ(step.Calls().size(), c.at + 1) << c.name;
  }
}

// A worker that ends an instance looks for an interrupt before it starts
// the next of its server. The interrupt is hidden from the writing thread
// (the test's own), which would otherwise stop the walk too: the thirteen
// instances after the first name one server, and the interrupt arrives
// while the first of them runs.
TEST(ParallelWalk, AWorkerStartsNoInstanceAfterAnInterrupt) {
  std::vector<std::string> ports(kTestInstances.size(), "6001");
  ports[0] = "6000";
  const std::thread::id writer = std::this_thread::get_id();
  std::atomic<int> signal{0};
  Meeting bothRunning(2);
  ScriptedStep step({}, [&](size_t place) -> Result<> {
    if (place > 1) return {};
    if (!bothRunning.Arrive()) return platform::Fail("the first two instances did not run at once");
    if (place == 1) signal = SIGINT;
    return {};
  });
  CapturedLog captured;
  auto workersOnly = [&] { return std::this_thread::get_id() == writer ? 0 : signal.load(); };
  EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, testing::settingsWithPorts(ports), 2, step.Step(),
                                               WalkMode::StopAtFirstFailure, workersOnly)),
            "interrupted");
  EXPECT_EQ(step.Calls().size(), 2u);
}

// Two failures that end in the reverse of table order: the earlier one
// ends first, and the walk's stop point stays at it when the later one
// ends. Places 1 and 5 name one server, the others one each; with two at
// once, the instances between the failures wait for a thread, and none of
// them is started, as one by one. Were one started, the walk could wait
// for its lines forever: the test says so first.
TEST(ParallelWalk, ALaterFailureThatEndsSecondKeepsTheStopPointAtTheFirst) {
  std::vector<std::string> ports = testing::defaultPorts();
  ports[5] = ports[1];
  testing::WatchedLog watched;
  Meeting bothRunning(2);
  ScriptedStep step({}, [&](size_t place) -> Result<> {
    // Said at once: the walk that started it may then never end.
    if (place != 0 && place != 1 && place != 5) ADD_FAILURE() << "place " << place << " started after the first failure";
    if (place == 1) return {};
    if (!bothRunning.Arrive()) return platform::Fail("the two failing instances did not run at once");
    // The lines of places 0 and 1 are out once place 0 has ended.
    if (place == 5 && !watched.sink->WaitForLines(2)) return platform::Fail("the first failure did not end");
    return platform::Fail(kRefused);
  });
  EXPECT_EQ(outcome(walkTestPostgresContainers(watched.log, testing::settingsWithPorts(ports), 2, step.Step())),
            "PG logical-12 on db.test:5400: refused");
  EXPECT_EQ(watched.sink->Lines(), (std::vector<std::string>{visitLine(0, ports[0]), visitLine(1, ports[1]),
                                                             visitLine(5, ports[5]),
                                                             failedLine(5, ports[5], kRefused)}));
}

struct BudgetCase {
  const char* name;
  int jobs;
  bool oneServer;  // every port on one server, else each on its own
  int lendable;    // what each step may take of the walk's connections
};

const BudgetCase kBudgetCases[] = {
    {"one by one", 1, true, 0},
    {"one server, four at most", 4, true, 3},
    {"fourteen servers, fourteen at once", 14, false, 0},
};

// A thread of the walk holds a connection for the instance it visits; the
// step may take those that no thread holds, and gives them back. With
// fourteen at once, every step takes while all fourteen threads run.
TEST(ParallelWalk, TheStepsMayTakeTheConnectionsNoThreadHolds) {
  for (const BudgetCase& c : kBudgetCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ports = testing::defaultPorts();
    if (c.oneServer) ports.assign(kTestInstances.size(), "6000");
    const size_t atOnce = c.oneServer ? 1 : kTestInstances.size();
    Meeting inside(atOnce), tookAll(atOnce);
    std::mutex mu;
    std::vector<int> taken;
    auto step = [&](const Logger&, std::string_view, std::string_view, std::string_view,
                    ConnectionBudget& connections) -> Result<> {
      if (!inside.Arrive()) return platform::Fail("the steps did not meet");
      int n = 0;
      while (connections.TryTake()) ++n;
      if (!tookAll.Arrive()) return platform::Fail("the steps did not meet");
      for (int k = 0; k < n; ++k) connections.GiveBack();
      std::lock_guard lock(mu);
      taken.push_back(n);
      return {};
    };
    CapturedLog captured;
    EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, testing::settingsWithPorts(ports), c.jobs, step)), "");
    EXPECT_EQ(taken, std::vector<int>(kTestInstances.size(), c.lendable));
  }
}

}  // namespace
}  // namespace cleanup
