// The walk over the fourteen test instances in process, with a scripted
// step: the table's order, empty ports skipped, the first failure ending
// the walk, and the lines of a parallel walk in table order.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cmd/cleanup_test_db/driver.h"
#include "cmd/cleanup_test_db/stage_test_support.h"
#include "internal/config/instances.h"

namespace cleanup {
namespace {

using config::kTestInstances;
using testing::CapturedLog;

// The settings with every instance on port 5400 + its place in the table
// (5400 for "logical-12"), but those in emptyPorts, on the host "db.test".
config::EnvVariables settings(const std::set<size_t>& emptyPorts) {
  config::EnvVariables env;
  env.TestLocalhost = "db.test";
  for (size_t i = 0; i < kTestInstances.size(); ++i) {
    if (!emptyPorts.contains(i)) env.*kTestInstances[i].portField = std::to_string(5400 + i);
  }
  return env;
}

// The line the scripted step writes for the instance at place i.
std::string visitLine(size_t i) {
  return "level=INFO msg=visited pg_label=" + std::string(kTestInstances[i].label) + " port=" +
         std::to_string(5400 + i);
}

// A step that logs one line per instance and fails those in failing, with
// "refused". It keeps "label host port" of every call.
class ScriptedStep {
 public:
  explicit ScriptedStep(std::set<std::string_view> failing) : failing_(std::move(failing)) {}

  InstanceStep Step() {
    return [this](const Logger& log, std::string_view host, std::string_view label, std::string_view port) -> Result<> {
      {
        std::lock_guard lock(mu_);
        calls_.push_back(std::string(label) + " " + std::string(host) + " " + std::string(port));
      }
      log.Info("visited", {{"pg_label", label}, {"port", port}});
      if (failing_.contains(label)) return platform::Fail("refused");
      return {};
    };
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::set<std::string_view> failing_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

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

const WalkCase kWalkCases[] = {
    {"every instance, in table order", {}, {}, places(0, 14), ""},
    {"empty ports are skipped, the first and the last too", {0, 4, 13}, {}, places(0, 14, {0, 4, 13}), ""},
    {"every port empty", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {}, {}, ""},
    {"the third fails: no later instance", {}, {"logical-14", "logical-16"}, places(0, 3),
     "PG logical-14 on db.test:5402: refused"},
    {"the last fails", {}, {"physical-17-restore-target"}, places(0, 14),
     "PG physical-17-restore-target on db.test:5413: refused"},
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

std::string outcome(const Result<>& r) { return r ? "" : r.error().Text(); }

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
  for (int jobs : {2, 3, 14}) {
    for (const std::set<size_t>& empty : {std::set<size_t>{}, std::set<size_t>{0, 5, 13}}) {
      CapturedLog captured;
      ScriptedStep step({});
      const config::EnvVariables env = settings(empty);
      EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, env, jobs, step.Step())), "") << jobs;
      std::vector<std::string> calls = step.Calls();
      std::sort(calls.begin(), calls.end());
      std::vector<std::string> want = expectedCalls(places(0, 14, empty));
      std::sort(want.begin(), want.end());
      EXPECT_EQ(calls, want) << jobs;
      EXPECT_EQ(captured.sink->Lines(), expectedLines(places(0, 14, empty))) << jobs;
    }
  }
}

// Which later instances had started when the sixth failed is up to the
// threads. They are always a run of the table from its start: those are
// written, in table order, and the error is the first failure's in table
// order, though a later instance fails too.
TEST(Walk, AFailureInAParallelWalkIsReportedAsOneByOne) {
  for (int jobs : {2, 14}) {
    CapturedLog captured;
    ScriptedStep step({"logical-17", "physical-17"});
    const config::EnvVariables env = settings({});
    EXPECT_EQ(outcome(walkTestPostgresContainers(captured.log, env, jobs, step.Step())),
              "PG logical-17 on db.test:5405: refused")
        << jobs;
    const std::vector<std::string> lines = captured.sink->Lines();
    ASSERT_GE(lines.size(), 6u) << jobs;
    EXPECT_EQ(lines, expectedLines(places(0, lines.size()))) << jobs;
    EXPECT_EQ(step.Calls().size(), lines.size()) << jobs;
  }
}

}  // namespace
}  // namespace cleanup
