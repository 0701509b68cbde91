// The driver's walk over the stages and the instances, with the real run.

#include <algorithm>
#include <regex>

#include "runs/driver_fixture.h"
#include "testsupport/http_sink.h"

namespace {

using cleanup::testing::CleanupDriver;
using cleanup::testing::kClean;
using cleanup::testing::kSeeded;
using testsupport::kTestInstances;
using testsupport::StateOf;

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

// The whole run once with the cache on redis-server itself, since the
// tests' cache runs on Valkey where it can.
TEST_F(CleanupDriver, ResetsEverythingWithTheCacheOnRedis) {
  testsupport::RedisServerOptions options;
  options.program = "redis-server";
  options.requirePass = cleanup::testing::kValkeyPassword;
  testsupport::RedisServer redis(options);
  ASSERT_EQ(redis.Command({"INFO", "server"}).find("server_name:valkey"), std::string::npos) << "not Redis";
  redis.Pipeline({{"SET", "a", "1"}, {"LPUSH", "b", "1"}, {"SELECT", "1"}, {"SET", "kept", "1"}, {"SELECT", "0"}});
  testsupport::RunResult r = runCommand({}, {{"VALKEY_PORT", std::to_string(redis.Port())}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> expected = earlierStages();
  for (size_t i = 0; i < kTestInstances.size(); ++i) appendInstanceLines(expected, i);
  EXPECT_EQ(stageLines(r), expected);
  EXPECT_EQ(redis.Command({"DBSIZE"}), "0");
  ASSERT_EQ(redis.Command({"SELECT", "1"}), "OK");
  EXPECT_EQ(redis.Command({"DBSIZE"}), "1");
  EXPECT_EQ(valkey_->Command({"DBSIZE"}), "1") << "the shared cache was touched";
}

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
  for (size_t i = 3; i < kTestInstances.size(); ++i) EXPECT_EQ(StateOf(*instances_[i]), kSeeded) << kTestInstances[i].label;
}

// Several instances at once: the same lines in the same order.
class ParallelReset : public CleanupDriver, public ::testing::WithParamInterface<const char*> {
 protected:
  // A run with --jobs of the parameter resets every instance, with the
  // lines of the run one by one.
  void expectTheRunOneByOne() {
    testsupport::RunResult r = runCommand({"--jobs", GetParam()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> expected = earlierStages();
    for (size_t i = 0; i < kTestInstances.size(); ++i) appendInstanceLines(expected, i);
    EXPECT_EQ(stageLines(r), expected);
    for (size_t i = 0; i < kTestInstances.size(); ++i) {
      EXPECT_EQ(StateOf(*instances_[i]), kClean) << kTestInstances[i].label;
    }
  }
};

TEST_P(ParallelReset, WritesTheLinesOfTheRunOneByOne) { expectTheRunOneByOne(); }

// The scale case: the first instance holds a hundred leftover databases,
// three with a session open, and a hundred leftover roles. Under --jobs its
// drops run on the connections the walk lends, most of them once the other
// servers are done; the lines are still those of the run one by one.
TEST_P(ParallelReset, AnInstanceWithManyLeftoversWritesTheLinesOfTheRunOneByOne) {
  std::string roles;
  for (int i = 0; i < 100; ++i) {
    instances_[0]->Exec("CREATE DATABASE many_" + std::to_string(i));
    roles += "CREATE ROLE many_role_" + std::to_string(i) + ";";
  }
  instances_[0]->Exec(roles);
  std::vector<std::unique_ptr<testsupport::PgSession>> sessions;
  for (int i : {0, 50, 99}) sessions.push_back(instances_[0]->OpenSession("many_" + std::to_string(i)));
  expectTheRunOneByOne();
}

INSTANTIATE_TEST_SUITE_P(Jobs, ParallelReset, ::testing::Values("1", "3", "14"));

// The seventh instance fails while the others run. Which of the later ones
// had started by then is up to the threads; those that did are reset and
// written before the error, in table order, and the rest stay untouched.
TEST_F(CleanupDriver, AFailureAmongFourteenAtOnceIsReportedAsOneByOne) {
  instances_[6]->Stop();
  testsupport::RunResult r = runCommand({"--jobs", "14"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  std::vector<std::string> expected = earlierStages();
  bool started = true;
  for (size_t i = 0; i < kTestInstances.size(); ++i) {
    if (i == 6) continue;
    started = started && (i < 6 || StateOf(*instances_[i]) == kClean);
    if (started) appendInstanceLines(expected, i);
    EXPECT_EQ(StateOf(*instances_[i]), started ? kClean : kSeeded) << kTestInstances[i].label;
  }
  expected.push_back(stoppedInstanceLine(6));
  EXPECT_EQ(stageLines(r), expected);
}

// With two at once, the second instance fails at once while the first
// runs: the first finishes and is written before the error, and no later
// instance is started. (A reset takes far longer than a refused
// connection, so the first is still running when the second fails.)
TEST_F(CleanupDriver, AFailureStartsNoFurtherInstance) {
  instances_[1]->Stop();
  testsupport::RunResult r = runCommand({"--jobs", "2"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  std::vector<std::string> expected = earlierStages();
  appendInstanceLines(expected, 0);
  expected.push_back(stoppedInstanceLine(1));
  EXPECT_EQ(stageLines(r), expected);
  EXPECT_EQ(StateOf(*instances_[0]), kClean);
  for (size_t i = 2; i < kTestInstances.size(); ++i) EXPECT_EQ(StateOf(*instances_[i]), kSeeded) << kTestInstances[i].label;
}

// The records held while instances run in parallel reach VictoriaLogs too,
// with their own attributes, in the dry run as in the real run.
TEST_F(CleanupDriver, ParallelRunsShipEveryRecord) {
  const std::regex time(R"("_time":"[^"]*")");
  auto shipped = [&](const std::vector<std::string>& args, const std::string& message) {
    testsupport::HttpSink sink;
    testsupport::RunResult r = runCommand(args, {{"VICTORIA_LOGS_URL", sink.URL()}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> out;
    for (const auto& request : sink.Requests()) {
      for (const std::string& line : testsupport::Lines(request.body)) {
        if (line.find("\"_msg\":\"" + message + "\"") != std::string::npos) out.push_back(std::regex_replace(line, time, "T"));
      }
    }
    return out;
  };
  auto times14 = [](const std::string& entry) { return std::vector<std::string>(14, entry); };
  EXPECT_EQ(shipped({"-n", "--jobs", "14"}, "dry run: would drop replication slot"),
            times14(R"({T,"_msg":"dry run: would drop replication slot","level":"INFO","Attrs":{"active":false,"slot_name":"dumpvault_slot_1"}})"));
  EXPECT_EQ(shipped({"--jobs", "14"}, "dropped leftover replication slot"),
            times14(R"({T,"_msg":"dropped leftover replication slot","level":"INFO","Attrs":{"slot_name":"dumpvault_slot_1"}})"));
}

// The metadata database on the first instance, reached as "localhost" by
// its connection string: every worker of a parallel run knows that server,
// and the reset keeps the database there, emptied by its stage.
TEST_F(CleanupDriver, AParallelRunKeepsTheMetadataDatabaseOnAnInstance) {
  instances_[0]->Exec("CREATE DATABASE meta");
  instances_[0]->Exec("CREATE TABLE records(id int)", "meta");
  std::string dsn = instances_[0]->Dsn("meta");
  dsn.replace(dsn.find("host=127.0.0.1"), 14, "host=localhost");
  testsupport::RunResult r = runCommand({"--jobs", "14"}, {{"TEST_DATABASE_DSN", dsn}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> expected = earlierStages();
  for (size_t i = 0; i < kTestInstances.size(); ++i) appendInstanceLines(expected, i);
  const std::string kept = "msg=\"metadata DB is on this test PG container, kept\"" + bound(0) + " db=meta";
  expected.insert(expected.begin() + 5, kept);
  EXPECT_EQ(stageLines(r), expected);
  const testsupport::InstanceState keptMeta = {"meta,postgres,testdb", "postgres,testuser", "keep_me"};
  EXPECT_EQ(StateOf(*instances_[0]), keptMeta);
  EXPECT_EQ(instances_[0]->Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta"),
            std::vector<std::string>{});
  for (size_t i = 1; i < kTestInstances.size(); ++i) {
    EXPECT_EQ(StateOf(*instances_[i]), kClean) << kTestInstances[i].label;
  }
}

}  // namespace
