// The built command against fourteen real instances, a metadata server and
// a Valkey-protocol cache, all started here; every setting comes from the
// environment, beside an otherwise empty .env of the source tree. The
// process logger's lines carry no level and a clock time, which the
// comparisons leave out.

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "testsupport/instances.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/tools_tree.h"

namespace {

namespace fs = std::filesystem;
using testsupport::InstanceState;
using testsupport::kTestInstances;
using testsupport::PgCluster;
using testsupport::StateOf;

constexpr const char* kInstancePassword = "inst 'pw' \"x\" \\ =y";
constexpr const char* kValkeyPassword = "valkey-pw-5e1";

const InstanceState kSeeded = {"leftover,postgres", "leftover_role,postgres,testuser", "dumpvault_slot_1,keep_me"};
const InstanceState kClean = {"postgres,testdb", "postgres,testuser", "keep_me"};

class CleanupDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < kTestInstances.size(); ++i) {
      instances_.push_back(PgCluster::Start());
      const PgCluster& c = *instances_.back();
      c.Exec("CREATE ROLE testuser LOGIN SUPERUSER PASSWORD $pw$" + std::string(kInstancePassword) + "$pw$");
      c.Exec("CREATE DATABASE leftover");
      c.Exec("CREATE ROLE leftover_role; SELECT pg_create_physical_replication_slot('dumpvault_slot_1'), "
             "pg_create_physical_replication_slot('keep_me')");
    }
    metadata_ = PgCluster::Start();
    metadata_->Exec("CREATE DATABASE meta");
    metadata_->Exec("CREATE TABLE records(id int)", "meta");
    testsupport::RedisServerOptions valkeyOptions;
    valkeyOptions.requirePass = kValkeyPassword;
    valkey_ = std::make_unique<testsupport::RedisServer>(valkeyOptions);
    valkey_->Command({"SET", "cached", "1"});

    fs::path backend = tree_.Path() / "backend";
    testsupport::WriteFile(backend / "CMakePresets.json", "{}\n");
    testsupport::WriteFile(tree_.Path() / ".env", "# settings come from the environment\n");
    testsupport::MakeToolsTree(backend);
  }

  std::string port(size_t i) const { return instances_[i]->PortText(); }

  testsupport::RunResult runCommand() const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"ENV_MODE", "development"},
        {"DATABASE_DSN", "host=127.0.0.1 port=1 dbname=unused"},
        {"TEST_DATABASE_DSN", metadata_->Dsn("meta")},
        {"VALKEY_HOST", "127.0.0.1"},
        {"VALKEY_PORT", std::to_string(valkey_->Port())},
        {"VALKEY_PASSWORD", kValkeyPassword},
        {"TEST_LOCALHOST", "127.0.0.1"},
        {"TEST_POSTGRES_PASSWORD", kInstancePassword},
        {"TEST_MINIO_PORT", "9000"},
        {"TEST_MINIO_CONSOLE_PORT", "9001"},
        {"TEST_AZURITE_BLOB_PORT", "10000"},
        {"TEST_NAS_PORT", "7006"},
    };
    for (size_t i = 0; i < kTestInstances.size(); ++i) env[kTestInstances[i].portKey] = port(i);
    testsupport::RunOptions options;
    options.argv = {testsupport::CommandBinary().string()};
    options.env = env;
    options.cwd = tree_.Path() / "backend";
    testsupport::RunResult r = testsupport::Run(options);
    for (const std::string& secret : {std::string(kInstancePassword), metadata_->SuperuserPassword(),
                                      std::string(kValkeyPassword)}) {
      EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << "the output holds a password";
    }
    return r;
  }

  // The lines from the first stage on, without their time field.
  static std::vector<std::string> stageLines(const testsupport::RunResult& r) {
    std::vector<std::string> out;
    for (const std::string& line : testsupport::Lines(r.out)) {
      std::string text = testsupport::WithoutTime(line);
      if (text == "msg=\"resetting Valkey\"" || !out.empty()) out.push_back(text);
    }
    return out;
  }
  // What an instance that was reset from its seeded state writes.
  void appendInstanceLines(std::vector<std::string>& lines, size_t i) const {
    std::string bound = " pg_label=" + std::string(kTestInstances[i].label) + " port=" + port(i);
    lines.push_back("msg=\"dropped leftover replication slot\"" + bound + " slot_name=dumpvault_slot_1");
    lines.push_back("msg=\"test PG container reset complete\"" + bound);
  }
  static std::vector<std::string> earlierStages() {
    return {"msg=\"resetting Valkey\"", "msg=\"Valkey reset complete\"", "msg=\"resetting metadata DB\" db=meta",
            "msg=\"metadata DB reset complete\" db=meta"};
  }

  testsupport::TempDir tree_;
  std::vector<std::unique_ptr<PgCluster>> instances_;
  std::unique_ptr<PgCluster> metadata_;
  std::unique_ptr<testsupport::RedisServer> valkey_;
};

TEST_F(CleanupDriver, ResetsEveryInstanceInTableOrder) {
  testsupport::RunResult r = runCommand();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> expected = earlierStages();
  for (size_t i = 0; i < kTestInstances.size(); ++i) appendInstanceLines(expected, i);
  EXPECT_EQ(stageLines(r), expected);
  for (size_t i = 0; i < kTestInstances.size(); ++i) EXPECT_EQ(StateOf(*instances_[i]), kClean) << kTestInstances[i].label;
  EXPECT_EQ(metadata_->Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta"),
            std::vector<std::string>{});
  EXPECT_EQ(valkey_->Command({"DBSIZE"}), "0");
}

TEST_F(CleanupDriver, AStoppedThirdInstanceEndsTheRunThere) {
  const std::string stopped = port(2);
  instances_[2]->Stop();
  testsupport::RunResult r = runCommand();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  std::vector<std::string> expected = earlierStages();
  appendInstanceLines(expected, 0);
  appendInstanceLines(expected, 1);
  expected.push_back("msg=\"failed to reset test PG containers\" error=\"PG logical-14 on 127.0.0.1:" + stopped +
                     ": ping: connection to server at \\\"127.0.0.1\\\", port " + stopped +
                     " failed: Connection refused\\n\\tIs the server running on that host and accepting TCP/IP "
                     "connections?\"");
  EXPECT_EQ(stageLines(r), expected);
  EXPECT_EQ(StateOf(*instances_[0]), kClean);
  EXPECT_EQ(StateOf(*instances_[1]), kClean);
  for (size_t i = 3; i < kTestInstances.size(); ++i) EXPECT_EQ(StateOf(*instances_[i]), kSeeded) << kTestInstances[i].label;
}

}  // namespace
