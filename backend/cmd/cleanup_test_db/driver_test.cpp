// The driver's walk over the stages and the instances, with the real run.

#include "cmd/cleanup_test_db/driver_fixture.h"

namespace {

using cleanup::testing::CleanupDriver;
using cleanup::testing::kClean;
using cleanup::testing::kSeeded;
using testsupport::kTestInstances;
using testsupport::StateOf;

// The expected lines are built in table order after those of the earlier stages, so a wrong order,
// a missing line or an extra one fails the comparison.
TEST_F(CleanupDriver, ResetsEveryInstanceInTableOrder) {
  testsupport::RunResult r = runCommand();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> expected = earlierStages();
  for (size_t i = 0; i < kTestInstances.size(); ++i) appendInstanceLines(expected, i);
  EXPECT_EQ(stageLines(r), expected);
  for (size_t i = 0; i < kTestInstances.size(); ++i) EXPECT_EQ(StateOf(*instances_[i]), kClean) << kTestInstances[i].label;
  // An empty result means the query finds no relation named records any more.
  EXPECT_EQ(metadata_->Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta"),
            std::vector<std::string>{});
  EXPECT_EQ(valkey_->Command({"DBSIZE"}), "0");
}

// Index 2 is the third instance: 0 and 1 are reset before the run reaches it, and its failure line
// must be the last.
TEST_F(CleanupDriver, AStoppedThirdInstanceEndsTheRunThere) {
  instances_[2]->Stop();
  testsupport::RunResult r = runCommand();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  std::vector<std::string> expected = earlierStages();
  appendInstanceLines(expected, 0);
  appendInstanceLines(expected, 1);
  expected.push_back(stoppedInstanceLine(2));
  EXPECT_EQ(stageLines(r), expected);
  EXPECT_EQ(StateOf(*instances_[0]), kClean);
  EXPECT_EQ(StateOf(*instances_[1]), kClean);
  // Starts at 3 because the stopped instance is not asked for its state; those after it must still
  // hold their seeded state.
  for (size_t i = 3; i < kTestInstances.size(); ++i) EXPECT_EQ(StateOf(*instances_[i]), kSeeded) << kTestInstances[i].label;
}

}  // namespace
