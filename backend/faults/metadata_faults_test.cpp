// The metadata database on one of the test instances: one server, reached
// as "localhost" by the metadata connection string and as 127.0.0.1 by the
// instance settings. The metadata stage recreates the database there, the
// instance reset keeps it and resets everything else, and the run says so
// and succeeds, with the database in place and empty.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "faults/fault_support.h"
#include "faults/running_command.h"
#include "testsupport/instances.h"
#include "testsupport/meeting.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/redis_server.h"
#include "testsupport/tcp_proxy.h"

namespace {

using faults::kResetInstance;
using testsupport::PgCluster;
using testsupport::StateOf;
using namespace std::chrono_literals;

// Who the metadata connection string logs in as.
enum class MetadataUser {
  Superuser,
  // A plain owner with CREATEDB, on a server where pg_control_system() is
  // revoked: it reads less of the server's identity than testuser does.
  PlainOwner,
};

void PrintTo(MetadataUser user, std::ostream* os) {
  *os << (user == MetadataUser::Superuser ? "Superuser" : "PlainOwner");
}

class MetadataOnAnInstance : public ::testing::TestWithParam<MetadataUser> {
 protected:
  void SetUp() override {
    valkey_ = faults::StartValkey();
    shared_ = faults::StartSeededInstance();
    others_ = faults::StartSeededInstance();
    std::string dsn = faults::MetadataDsn(shared_->Port());
    if (GetParam() == MetadataUser::PlainOwner) {
      shared_->Exec("CREATE ROLE meta_owner LOGIN CREATEDB PASSWORD 'owner-s3cret'; "
                    "REVOKE EXECUTE ON FUNCTION pg_control_system() FROM PUBLIC");
      dsn = "host=127.0.0.1 port=" + shared_->PortText() + " user=meta_owner password=owner-s3cret dbname=meta";
    }
    shared_->Exec("CREATE DATABASE meta OWNER " + std::string(owner()));
    shared_->Exec("CREATE TABLE records(id int)", "meta");
    dsn.replace(dsn.find("host=127.0.0.1"), 14, "host=localhost");

    settings_ = faults::BaseSettings();
    settings_["VALKEY_PORT"] = std::to_string(valkey_->Port());
    settings_["TEST_DATABASE_DSN"] = dsn;
    faults::SetInstancePorts(settings_, others_->PortText());
    settings_["TEST_LOGICAL_POSTGRES_15_PORT"] = shared_->PortText();
  }

  const char* owner() const { return GetParam() == MetadataUser::PlainOwner ? "meta_owner" : "postgres"; }
  bool plain() const { return GetParam() == MetadataUser::PlainOwner; }

  // The lines of a run from its first stage on, the metadata database
  // kept on the shared instance or not.
  std::vector<std::string> runLines(bool kept) {
    std::vector<std::string> want = faults::Concat(faults::kValkeyLines, {faults::kResettingMeta, faults::kMetaComplete});
    bool othersSeeded = true;
    for (const auto& instance : testsupport::kTestInstances) {
      const std::string bound = " pg_label=" + std::string(instance.label) + " port=" + settings_[instance.portKey];
      const bool shared = std::string_view(instance.label) == "logical-15";
      if (shared || othersSeeded) {
        want.push_back("msg=\"dropped leftover replication slot\"" + bound + " slot_name=dumpvault_slot_1");
      }
      if (shared && kept) want.push_back("msg=\"metadata DB is on this test PG container, kept\"" + bound + " db=meta");
      if (shared && kept && plain()) {
        want.push_back("msg=\"metadata DB owner role is on this test PG container, kept\"" + bound + " role=meta_owner");
      }
      othersSeeded = othersSeeded && shared;
      want.push_back("msg=\"test PG container reset complete\"" + bound);
    }
    return want;
  }

  // Recreated by its stage, then kept with the role that owns it, so that
  // its user can still log in; the rest of the server is reset.
  void expectKeptAndEmpty() {
    EXPECT_EQ(StateOf(*shared_), (testsupport::InstanceState{"meta,postgres,testdb",
                                                             plain() ? "meta_owner,postgres,testuser" : "postgres,testuser",
                                                             ""}));
    EXPECT_EQ(shared_->QueryOne("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'meta'"), owner());
    EXPECT_EQ(shared_->Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta"),
              std::vector<std::string>{});
    EXPECT_EQ(StateOf(*others_), kResetInstance);
  }

  std::unique_ptr<testsupport::RedisServer> valkey_;
  std::unique_ptr<PgCluster> shared_;
  std::unique_ptr<PgCluster> others_;
  faults::Settings settings_;
  faults::ScratchTree tree_;
};

TEST_P(MetadataOnAnInstance, TheResetKeepsItAndSaysSo) {
  const std::string sharedBound = " pg_label=logical-15 port=" + shared_->PortText();
  // The dry run says which roles the reset keeps and drops there.
  testsupport::RunOptions dryOptions = tree_.Prepare(settings_);
  dryOptions.argv.push_back("--dry-run");
  testsupport::RunResult dry = testsupport::Run(dryOptions);
  ASSERT_EQ(dry.exitCode, 0) << dry.out;
  std::vector<std::string> roleLines;
  for (const std::string& line : testsupport::Lines(dry.out)) {
    if (line.find(" role=") != std::string::npos && line.find(sharedBound) != std::string::npos) {
      roleLines.push_back(testsupport::WithoutTime(line));
    }
  }
  std::vector<std::string> wantRoles;
  if (plain()) {
    wantRoles.push_back("msg=\"dry run: metadata DB owner role is on this test PG container, kept\"" + sharedBound +
                        " role=meta_owner");
  }
  wantRoles.push_back("msg=\"dry run: would drop role\"" + sharedBound + " role=leftover_role");
  EXPECT_EQ(roleLines, wantRoles);

  testsupport::RunResult r = tree_.Run(settings_);

  EXPECT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "the output holds a password";
  EXPECT_EQ(faults::StageLines(r), runLines(true));
  expectKeptAndEmpty();
}

// The shared instance restarts after the metadata stage learned its
// identity, while the command resets an instance before it (held there by
// a proxy): a superuser reads the system identifier on both sides, which
// the restart keeps, so the database is kept as without the restart. A
// user who may not read it leaves the start time to decide, which the
// restart changed: the reset takes it for another server.
TEST_P(MetadataOnAnInstance, ARestartBeforeItsResetChangesNothingWhereTheSystemIdIsRead) {
  testsupport::Meeting held(2, 60s), restarted(2, 60s);
  testsupport::TcpProxy proxy(others_->Port(), {"pg_replication_slots", 1, [&](testsupport::TcpProxy&) {
                                                  held.Arrive();
                                                  restarted.Arrive();
                                                }});
  settings_["TEST_LOGICAL_POSTGRES_12_PORT"] = proxy.PortText();
  const std::string startedBefore = shared_->QueryOne("SELECT pg_postmaster_start_time()");
  faults::RunningCommand command(tree_.Prepare(settings_));
  const bool met = held.Arrive();
  if (met) {
    // Here, on the thread that started the cluster, as a restart must be.
    shared_->Restart();
    restarted.Arrive();
  }
  testsupport::RunResult r = command.Wait();

  ASSERT_TRUE(met) << r.out;
  EXPECT_NE(shared_->QueryOne("SELECT pg_postmaster_start_time()"), startedBefore);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "the output holds a password";
  EXPECT_EQ(faults::StageLines(r), runLines(!plain()));
  if (plain()) {
    EXPECT_EQ(StateOf(*shared_), kResetInstance);
    EXPECT_EQ(StateOf(*others_), kResetInstance);
  } else {
    expectKeptAndEmpty();
  }
}

INSTANTIATE_TEST_SUITE_P(Users, MetadataOnAnInstance,
                         ::testing::Values(MetadataUser::Superuser, MetadataUser::PlainOwner),
                         [](const auto& testInfo) { return ::testing::PrintToString(testInfo.param); });

}  // namespace
