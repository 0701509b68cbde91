// Statements of the run behind a lock that another session holds and never
// lets go of: each waits 10 seconds at most, then fails as its step fails.
// A role whose table is locked stays, with its warning, and the run goes
// on; a drop whose failure ends the stage ends it with the server's
// lock-timeout error.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "faults/fault_support.h"
#include "testsupport/instances.h"
#include "testsupport/pg_cluster.h"

namespace {

using faults::Concat;
using faults::kMetaComplete;
using faults::kResettingMeta;
using faults::kValkeyLines;
using faults::ResetComplete;
using faults::SlotDropped;
using faults::StageLines;
using testsupport::PgCluster;
using namespace std::chrono_literals;

// How long a statement of the command waits for a lock, and what a run
// that waited for it may take besides (less than that wait).
constexpr auto kLockWait = 10s;
constexpr auto kMargin = 8s;

const std::string kLockTimeout = "ERROR:  canceling statement due to lock timeout";

class LockFaults : public ::testing::Test {
 protected:
  faults::FirstStages first_ = faults::StartFirstStages();
  faults::Settings& settings_ = first_.settings;
  faults::ScratchTree tree_;
};

// The case: an idle transaction that read a table the leftover
// role owns. REASSIGN OWNED and then DROP OWNED each wait their 10
// seconds and fail, which the reset ignores; DROP ROLE then fails on what
// the role still owns, and the run goes on to the next instance.
TEST_F(LockFaults, ARoleWhoseTableAnotherSessionReadStaysAndTheRunGoesOn) {
  std::unique_ptr<PgCluster> locked = faults::StartSeededInstance();
  locked->Exec("CREATE TABLE held(id int); ALTER TABLE held OWNER TO leftover_role");
  std::unique_ptr<PgCluster> others = faults::StartSeededInstance();
  faults::SetInstancePorts(settings_, others->PortText());
  const std::string port = locked->PortText();
  settings_["TEST_LOGICAL_POSTGRES_12_PORT"] = port;
  std::unique_ptr<testsupport::PgSession> reader = locked->OpenTransaction("SELECT * FROM held");
  testsupport::RunResult r = tree_.Run(settings_);

  faults::ExpectEndedRun(r, 0);
  std::vector<std::string> want = Concat(
      kValkeyLines,
      {kResettingMeta, kMetaComplete, SlotDropped(0, port),
       "msg=\"could not drop role\" pg_label=logical-12 port=" + port +
           " role=leftover_role error=\"ERROR:  role \\\"leftover_role\\\" cannot be dropped because some objects "
           "depend on it\"",
       ResetComplete(0, port)});
  // The other thirteen ports are one server, cleaned at the first of them.
  EXPECT_EQ(StageLines(r), Concat(want, faults::SeededResetLines(others->PortText(), 1)));
  EXPECT_GE(r.elapsed, 2 * kLockWait);
  EXPECT_LT(r.elapsed, 2 * kLockWait + kMargin);
  EXPECT_EQ(testsupport::StateOf(*locked),
            (testsupport::InstanceState{"postgres,testdb", "leftover_role,postgres,testuser", ""}));
  EXPECT_EQ(locked->QueryOne("SELECT tableowner FROM pg_tables WHERE tablename = 'held'"), "leftover_role");
  EXPECT_EQ(testsupport::StateOf(*others), faults::kResetInstance);
}

// A drop whose failure ends its stage, behind a lock on the catalog it
// writes: the metadata database's, or an instance's leftover database.
// A lock_timeout the user gave the metadata server's role is what its
// session waits instead.
struct DropCase {
  const char* name;
  bool instance;  // the first instance's drop, else the metadata drop
  std::chrono::seconds wait = kLockWait;
  std::string roleSetting = "";  // run on the metadata server first
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class ADropBehindALock : public LockFaults, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ADropBehindALock, EndsTheStageWithTheServersLockTimeout) {
  const DropCase& c = GetParam();
  std::unique_ptr<PgCluster> instance = faults::StartSeededInstance();
  const std::string port = instance->PortText();
  // The other thirteen point at nothing: reaching one would fail the run.
  settings_["TEST_LOGICAL_POSTGRES_12_PORT"] = port;
  if (!c.roleSetting.empty()) first_.metadata->Exec(c.roleSetting);
  std::unique_ptr<testsupport::PgSession> lock =
      (c.instance ? *instance : *first_.metadata).OpenTransaction("LOCK TABLE pg_database IN SHARE MODE");
  testsupport::RunResult r = tree_.Run(settings_);

  faults::ExpectFailedRun(r);
  std::vector<std::string> want = Concat(kValkeyLines, {kResettingMeta});
  if (c.instance) {
    want.push_back(kMetaComplete);
    want.push_back(SlotDropped(0, port));
    want.push_back("msg=\"failed to reset test PG containers\" error=\"PG logical-12 on 127.0.0.1:" + port +
                   ": drop database leftover: " + kLockTimeout + "\"");
  } else {
    want.push_back("msg=\"failed to reset metadata DB\" error=\"drop database meta: " + kLockTimeout + "\"");
  }
  EXPECT_EQ(StageLines(r), want);
  EXPECT_GE(r.elapsed, c.wait);
  EXPECT_LT(r.elapsed, c.wait + kMargin);
  EXPECT_EQ(faults::HasRecords(*first_.metadata), !c.instance);
  EXPECT_EQ(testsupport::StateOf(*instance).databases, "leftover,postgres");
}

INSTANTIATE_TEST_SUITE_P(Drops, ADropBehindALock,
                         ::testing::Values(DropCase{"MetadataDrop", false}, DropCase{"InstanceDrop", true},
                                           DropCase{"MetadataDropWithTheRolesOwnLimit", false, 1s,
                                                    "ALTER ROLE postgres SET lock_timeout = '1s'"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
