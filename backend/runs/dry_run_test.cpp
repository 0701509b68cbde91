// The command line, and the dry run against the same servers as the real
// run: it names what the real run removes, and only reads.

#include <map>

#include "runs/dry_run_fixture.h"

namespace {

using cleanup::testing::CleanupDriver;
using cleanup::testing::kClean;
using cleanup::testing::kSeeded;
using cleanup::testing::UntouchedServers;
using testsupport::kTestInstances;
using testsupport::PgCluster;
using testsupport::StateOf;

TEST_F(UntouchedServers, RefusesAnUnknownArgumentBeforeAnyStartUp) {
  const std::string usage = runCommand({"--help"}).out;
  ASSERT_TRUE(usage.starts_with("Usage: cleanup_test_db ")) << usage;
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--versions"}, R"(cleanup_test_db: unknown argument "--versions")"},
      {{"help"}, R"(cleanup_test_db: unknown argument "help")"},
      {{"-n", "latest"}, R"(cleanup_test_db: unknown argument "latest")"},
      {{"--dry-run=yes"}, R"(cleanup_test_db: unknown argument "--dry-run=yes")"},
      {{"-nv"}, R"(cleanup_test_db: unknown argument "-nv")"},
      {{""}, R"(cleanup_test_db: unknown argument "")"},
      {{"a\"b\\c\nd\te\x01\xff"}, R"(cleanup_test_db: unknown argument "a\"b\\c\nd\te\x01\xff")"},
      {{"--jobs"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, none given)"},
      {{"-n", "--jobs", ""}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not "")"},
      {{"--jobs", "0"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not "0")"},
      {{"--jobs", "15"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not "15")"},
      {{"--jobs", "-1"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not "-1")"},
      {{"--jobs", "+3"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not "+3")"},
      {{"--jobs", " 3"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not " 3")"},
      {{"--jobs", "3x"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not "3x")"},
      {{"--jobs", "99999999999"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not "99999999999")"},
      {{"--jobs=15"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not "15")"},
      {{"--jobs="}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not "")"},
      {{"-j", "0"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, not "0")"},
      {{"-n", "-j"}, R"(cleanup_test_db: --jobs takes a number from 1 to 14, none given)"},
  };
  for (const auto& c : cases) {
    testsupport::RunResult r = runCommand(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.line;
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_EQ(r.err, c.line + "\nTry \"cleanup_test_db --help\" for more information.\n");
  }
  EXPECT_EQ(statementsSinceSetUp(), std::vector<std::string>{});
  EXPECT_EQ(valkeyCommands(), std::vector<std::string>{});
  expectUntouched("1");
}

// Help is printed only beside arguments that are understood; beside one
// that is refused, the line is refused. Either way nothing is touched.
TEST_F(UntouchedServers, HelpActsOnlyBesideArgumentsThatAreUnderstood) {
  const std::string usage = runCommand({"--help"}).out;
  const std::string tryHelp = "\nTry \"cleanup_test_db --help\" for more information.\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--bogus", "-h"}, 2, "", R"(cleanup_test_db: unknown argument "--bogus")" + tryHelp},
      {{"--help", "x"}, 2, "", R"(cleanup_test_db: unknown argument "x")" + tryHelp},
      {{"-nj2", "--help"}, 0, usage, ""},
  };
  for (const auto& c : cases) {
    testsupport::RunResult r = runCommand(c.args);
    EXPECT_EQ(r.exitCode, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_EQ(statementsSinceSetUp(), std::vector<std::string>{});
  EXPECT_EQ(valkeyCommands(), std::vector<std::string>{});
}

TEST_F(UntouchedServers, DryRunNamesWhatTheRealRunRemovesAndOnlyReads) {
  std::vector<std::vector<std::string>> keys;
  for (int i = 0; i < 249; ++i) keys.push_back({"SET", "key:" + std::to_string(i), "v"});
  valkey_->Pipeline(keys);
  valkey_->Command({"CONFIG", "RESETSTAT"});
  auto held = instances_[0]->HoldSlot("dumpvault_slot_1");

  const std::vector<std::string> runs[] = {{"--dry-run"}, {"-n", "--jobs", "14"}, {"--jobs", "3", "-n"}};
  for (const std::vector<std::string>& args : runs) {
    const std::string flag = args[0];
    testsupport::RunResult r = runCommand(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> expected = {"msg=\"dry run: would delete Valkey keys\" keys=250",
                                         metadataLine()};
    for (size_t i = 0; i < kTestInstances.size(); ++i) appendDryRunLines(expected, i, i == 0);
    expected.push_back(seededTotals(250));
    EXPECT_EQ(stageLines(r), expected) << flag;
  }
  std::vector<std::string> statements = statementsSinceSetUp();
  EXPECT_FALSE(statements.empty());
  for (const std::string& s : statements) EXPECT_TRUE(s.starts_with("SELECT ")) << s;
  EXPECT_EQ(valkeyCommands(), (std::vector<std::string>{"auth", "scan"}));
  expectUntouched("250");

  held.reset();
  testsupport::RunResult real = runCommand();
  ASSERT_EQ(real.exitCode, 0) << real.out << real.err;
  for (size_t i = 0; i < kTestInstances.size(); ++i) EXPECT_EQ(StateOf(*instances_[i]), kClean) << kTestInstances[i].label;
  EXPECT_EQ(valkey_->Command({"DBSIZE"}), "0");
}

TEST_F(UntouchedServers, DryRunReportsAMissingMetadataDatabase) {
  metadata_->Exec("DROP DATABASE meta");
  testsupport::RunResult r = runCommand({"-n"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(stageLines(r)[1], metadataLine(false));
}

// A connection string without host and port: libpq takes them from
// PGHOST and PGPORT, as for any of its programs, and the dry run names the
// server that gave (a TCP address, or a socket directory as it stands);
// the real run resets the database there.
TEST_F(UntouchedServers, DryRunNamesTheServerPGHOSTAndPGPORTChose) {
  const std::string dsn = metadata_->Dsn("meta");
  const std::string noHostOrPort = dsn.substr(dsn.find("user="));
  const std::string socketDir = metadata_->SocketDir().string();
  const std::string metaPort = metadata_->PortText();
  for (const std::string& host : {metadata_->Host(), socketDir}) {
    const std::map<std::string, std::string> settings = {
        {"TEST_DATABASE_DSN", noHostOrPort}, {"PGHOST", host}, {"PGPORT", metaPort}};
    testsupport::RunResult r = runCommand({"-n"}, settings);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(stageLines(r)[1], metadataLine(true, host + ":" + metaPort));
  }
  expectUntouched("1");

  testsupport::RunResult real =
      runCommand({}, {{"TEST_DATABASE_DSN", noHostOrPort}, {"PGHOST", metadata_->Host()}, {"PGPORT", metaPort}});
  ASSERT_EQ(real.exitCode, 0) << real.out << real.err;
  EXPECT_EQ(metadata_->Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta"),
            std::vector<std::string>{});
}

// A stopped instance and a session on another's template1: the dry run
// visits every instance, says what would fail where, and ends with the
// line the real run would end with.
TEST_F(UntouchedServers, DryRunGoesOnPastAStoppedInstanceAndASessionOnTemplate1) {
  instances_[2]->Stop();
  auto onTemplate = instances_[4]->OpenSession("template1");
  markStatementLogs();
  for (const char* jobs : {"1", "14"}) {
    testsupport::RunResult r = runCommand({"--dry-run", "--jobs", jobs});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    std::vector<std::string> expected = {"msg=\"dry run: would delete Valkey keys\" keys=1",
                                         metadataLine()};
    for (size_t i = 0; i < kTestInstances.size(); ++i) {
      if (i == 2) {
        expected.push_back(wouldFail(stoppedInstanceError(2), 2));
      } else if (i == 4) {
        appendDryRunLines(expected, i, false,
                          {"\"PG " + std::string(kTestInstances[4].label) + " on 127.0.0.1:" + port(4) +
                           ": create database testdb: 1 session is connected to template1, which CREATE DATABASE "
                           "copies\""});
      } else {
        appendDryRunLines(expected, i);
      }
    }
    expected.push_back(stoppedInstanceLine(2));
    EXPECT_EQ(stageLines(r), expected) << jobs;
  }
  for (const std::string& s : statementsSinceSetUp()) EXPECT_TRUE(s.starts_with("SELECT ")) << s;
  expectUntouchedBut(2);
}

// A server that does not answer fails the dry run with the very line that
// ends the real run.
TEST_F(CleanupDriver, DryRunFailsOnAStoppedServerAsTheRealRunDoes) {
  for (const char* server : {"metadata", "valkey"}) {
    if (std::string(server) == "valkey") valkey_->Stop();
    if (std::string(server) == "metadata") metadata_->Stop();
    testsupport::RunResult real = runCommand();
    testsupport::RunResult dry = runCommand({"--dry-run"});
    EXPECT_EQ(real.exitCode, 1) << real.out;
    EXPECT_EQ(dry.exitCode, 1) << dry.out;
    ASSERT_FALSE(stageLines(dry).empty()) << dry.out;
    EXPECT_TRUE(stageLines(real).back().starts_with("msg=\"failed to reset")) << real.out;
    EXPECT_EQ(stageLines(dry).back(), stageLines(real).back()) << server;
  }
}

// Settings no stage could use end a real run before any server is touched,
// with the very line the failing stage would have ended it with.
TEST_F(UntouchedServers, SettingsNoStageCouldUseEndTheRunBeforeAnyServerIsTouched) {
  const std::string url = "postgresql://postgres:s3cret@127.0.0.1:" + metadata_->PortText() + "/meta";
  const std::string noDbname = "host=127.0.0.1 port=" + metadata_->PortText() + " user=postgres";
  const std::string portError = "msg=\"failed to reset test PG containers\" error=\"PG ";
  const struct {
    std::map<std::string, std::string> settings;
    std::string line;
  } cases[] = {
      {{{"TEST_LOGICAL_POSTGRES_14_PORT", "abc"}},
       portError + "logical-14 on 127.0.0.1:abc: invalid port \\\"abc\\\"\""},
      {{{"TEST_PHYSICAL_POSTGRES_18_PORT", "99999"}},
       portError + "physical-18 on 127.0.0.1:99999: invalid port \\\"99999\\\"\""},
      {{{"TEST_DATABASE_DSN", url}},
       "msg=\"failed to reset metadata DB\" error=\"parse TEST_DATABASE_DSN: a URL is not supported, write it as "
       "key=value pairs\""},
      {{{"TEST_DATABASE_DSN", noDbname}},
       "msg=\"failed to reset metadata DB\" error=\"parse TEST_DATABASE_DSN: DSN missing dbname\""},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--jobs", "14"}}) {
      SCOPED_TRACE(c.line + (args.empty() ? "" : " " + args[0]));
      testsupport::RunResult r = runCommand(args, c.settings);
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_EQ(stageLines(r), std::vector<std::string>{c.line});
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "the output holds a password";
    }
  }
  EXPECT_EQ(statementsSinceSetUp(), std::vector<std::string>{});
  EXPECT_EQ(valkeyCommands(), std::vector<std::string>{});
  expectUntouched("1");
}

// The metadata database on the first instance, named "localhost" in its
// connection string: the dry run says the real run would keep it there.
TEST_F(UntouchedServers, DryRunSaysTheMetadataDatabaseOnAnInstanceIsKept) {
  instances_[0]->Exec("CREATE DATABASE meta");
  markStatementLogs();
  std::string dsn = instances_[0]->Dsn("meta");
  dsn.replace(dsn.find("host=127.0.0.1"), 14, "host=localhost");
  for (const char* jobs : {"1", "14"}) {
    testsupport::RunResult r = runCommand({"-n", "--jobs", jobs}, {{"TEST_DATABASE_DSN", dsn}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> expected = {"msg=\"dry run: would delete Valkey keys\" keys=1",
                                         metadataLine(true, "localhost:" + port(0))};
    appendDryRunLines(expected, 0);
    expected.insert(expected.begin() + 3,
                    "msg=\"dry run: metadata DB is on this test PG container, kept\"" + bound(0) + " db=meta");
    for (size_t i = 1; i < kTestInstances.size(); ++i) appendDryRunLines(expected, i);
    expected.push_back(seededTotals(1));
    EXPECT_EQ(stageLines(r), expected) << jobs;
  }
  for (const std::string& s : statementsSinceSetUp()) EXPECT_TRUE(s.starts_with("SELECT ")) << s;
}

}  // namespace
