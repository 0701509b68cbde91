// The dry run as a check before the real run: it goes on past every
// problem, reports each once where the real run would meet it, ends with
// the line the real run would end with, and counts what the real run
// then removes.

#include <map>

#include "runs/dry_run_fixture.h"

namespace {

using cleanup::testing::UntouchedServers;
using testsupport::kTestInstances;

// The error a line holds, as the line quotes it.
std::string errorOf(const std::string& line) { return line.substr(line.find(" error=") + 7); }

// How many of each the servers hold.
struct Counts {
  long keys = 0, databases = 0, roles = 0, slots = 0;
};

// The items of a comma-separated list.
long items(const std::string& list) { return list.empty() ? 0 : long(std::count(list.begin(), list.end(), ',')) + 1; }

const std::string kPortFailure = "msg=\"failed to reset test PG containers\" error=";

TEST_F(UntouchedServers, EveryUnreachableServerIsReportedAndTheFirstEndsTheDryRun) {
  valkey_->Stop();
  const testsupport::RunResult real = runCommand();
  ASSERT_EQ(real.exitCode, 1) << real.out;
  const std::string valkeyLine = stageLines(real).back();
  ASSERT_TRUE(valkeyLine.starts_with("msg=\"failed to reset Valkey\" error=\"clear cache: ")) << valkeyLine;
  metadata_->Stop();
  instances_[3]->Stop();

  for (const char* jobs : {"1", "14"}) {
    testsupport::RunResult r = runCommand({"-n", "--jobs", jobs});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    std::vector<std::string> expected = {
        wouldFail(errorOf(valkeyLine)),
        wouldFail("\"connect to system postgres DB: " + refusedText(metadata_->PortText()) + "\""),
    };
    for (size_t i = 0; i < kTestInstances.size(); ++i) {
      if (i == 3) {
        expected.push_back(wouldFail(stoppedInstanceError(3), 3));
      } else {
        appendDryRunLines(expected, i);
      }
    }
    expected.push_back(valkeyLine);
    EXPECT_EQ(stageLines(r), expected) << jobs;
  }
  expectUntouchedBut(3);
}

// A refused port or connection string is reported once, at its stage's
// turn; what it does not stop is checked all the same, and the run ends
// with the settings check's line, where the real run stops.
TEST_F(UntouchedServers, ARefusedSettingIsReportedOnceAndTheRestIsChecked) {
  const std::string url = "postgresql://postgres:s3cret@127.0.0.1:" + metadata_->PortText() + "/meta";
  const std::string urlError = "\"parse TEST_DATABASE_DSN: a URL is not supported, write it as key=value pairs\"";
  const std::string portError = "\"PG logical-14 on 127.0.0.1:abc: invalid port \\\"abc\\\"\"";
  const std::string badPort = "msg=\"dry run: would fail\" pg_label=logical-14 port=abc error=" + portError;
  const struct {
    std::map<std::string, std::string> settings;
    std::vector<std::string> metadataLines;
    bool portRefused;
    std::string last;
  } cases[] = {
      {{{"TEST_LOGICAL_POSTGRES_14_PORT", "abc"}}, {metadataLine()}, true, kPortFailure + portError},
      {{{"TEST_DATABASE_DSN", url}}, {wouldFail(urlError)}, false, "msg=\"failed to reset metadata DB\" error=" + urlError},
      {{{"TEST_DATABASE_DSN", url}, {"TEST_LOGICAL_POSTGRES_14_PORT", "abc"}}, {wouldFail(urlError)}, true,
       "msg=\"failed to reset metadata DB\" error=" + urlError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    testsupport::RunResult r = runCommand({"--dry-run"}, c.settings);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    std::vector<std::string> expected = {"msg=\"dry run: would delete Valkey keys\" keys=1"};
    expected.insert(expected.end(), c.metadataLines.begin(), c.metadataLines.end());
    for (size_t i = 0; i < kTestInstances.size(); ++i) {
      if (i == 2 && c.portRefused) {
        expected.push_back(badPort);
      } else {
        appendDryRunLines(expected, i);
      }
    }
    expected.push_back(c.last);
    EXPECT_EQ(stageLines(r), expected);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "the output holds a password";
  }
  for (const std::string& s : statementsSinceSetUp()) EXPECT_TRUE(s.starts_with("SELECT ")) << s;
  expectUntouched("1");
}

// A prepared transaction and a subscription in databases the reset drops,
// and a session on template1 beside the prepared transaction: each is
// reported on its instance, the stage ends with the first that the real
// run would meet (the drop before the create), and the real run then
// fails there, at the step the dry run named.
TEST_F(UntouchedServers, WhatWouldStopTheRealRunIsReportedOnItsInstance) {
  instances_[5]->Exec("BEGIN; CREATE TABLE held(id int); PREPARE TRANSACTION 'left over'", "leftover");
  auto onTemplate = instances_[5]->OpenSession("template1");
  instances_[6]->Exec("CREATE SUBSCRIPTION sub1 CONNECTION 'host=127.0.0.1 port=1 dbname=x password=sub-s3cret' "
                      "PUBLICATION p WITH (connect = false)",
                      "leftover");
  markStatementLogs();
  auto instanceError = [&](size_t i, const std::string& text) {
    return "\"PG " + std::string(kTestInstances[i].label) + " on 127.0.0.1:" + port(i) + ": " + text + "\"";
  };
  const std::string prepared = instanceError(5, "drop database leftover: it holds prepared transaction \\\"left over\\\"");
  testsupport::RunResult r = runCommand({"-n", "-j", "14"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  std::vector<std::string> expected = {"msg=\"dry run: would delete Valkey keys\" keys=1",
                                       metadataLine()};
  for (size_t i = 0; i < kTestInstances.size(); ++i) {
    std::vector<std::string> problems;
    if (i == 5) {
      problems.push_back(prepared);
      problems.push_back(instanceError(
          5, "create database testdb: 1 session is connected to template1, which CREATE DATABASE copies"));
    }
    if (i == 6) problems.push_back(instanceError(6, "drop database leftover: it holds subscription \\\"sub1\\\""));
    appendDryRunLines(expected, i, false, problems);
  }
  expected.push_back(kPortFailure + prepared);
  EXPECT_EQ(stageLines(r), expected);
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "the output holds a password";
  for (const std::string& s : statementsSinceSetUp()) EXPECT_TRUE(s.starts_with("SELECT ")) << s;

  testsupport::RunResult real = runCommand();
  EXPECT_EQ(real.exitCode, 1) << real.out;
  const std::string step = kPortFailure + instanceError(5, "drop database leftover: ");
  EXPECT_TRUE(stageLines(real).back().starts_with(step.substr(0, step.size() - 1) + "ERROR:  "))
      << stageLines(real).back();
}

// The totals of a dry run are what the real run then removes: keys,
// databases, roles and slots, the logical slots that go with their
// database (held by a client or not) among them.
class DryRunTotals : public UntouchedServers {
 protected:
  Counts counts() {
    Counts c;
    c.keys = std::stol(valkey_->Command({"DBSIZE"}));
    for (const auto& instance : instances_) {
      const testsupport::InstanceState state = testsupport::StateOf(*instance);
      c.databases += items(state.databases);
      c.roles += items(state.roles);
      c.slots += items(state.slots);
    }
    return c;
  }
};

TEST_F(DryRunTotals, AreWhatTheRealRunRemoves) {
  std::vector<std::vector<std::string>> keys;
  for (int i = 0; i < 41; ++i) keys.push_back({"SET", "key:" + std::to_string(i), "v"});
  valkey_->Pipeline(keys);
  instances_[1]->Exec("CREATE DATABASE \"app two\"");
  instances_[1]->Exec("CREATE ROLE app_owner; CREATE ROLE app_reader");
  instances_[1]->Exec("SELECT pg_create_logical_replication_slot('app_idle', 'test_decoding')", "app two");
  instances_[7]->Exec("SELECT pg_create_logical_replication_slot('left_busy', 'test_decoding'), "
                      "pg_create_logical_replication_slot('dumpvault_slot_2', 'test_decoding')",
                      "leftover");
  auto held = instances_[7]->HoldLogicalSlot("left_busy", "leftover");
  // A role that objects in template1 depend on stays: the dry run says so
  // and does not count it. (The next seeding replaces that instance.)
  instances_[3]->Exec("CREATE ROLE tmpl_user");
  instances_[3]->Exec("CREATE TABLE shaped(id int); ALTER TABLE shaped OWNER TO tmpl_user", "template1");
  const Counts before = counts();
  const std::string slot = "msg=\"dry run: would drop replication slot\"";

  testsupport::RunResult dry = runCommand({"-n", "--jobs", "4"});
  ASSERT_EQ(dry.exitCode, 0) << dry.out << dry.err;
  const std::vector<std::string> lines = stageLines(dry);
  const std::string totals = lines.back();
  EXPECT_EQ(totals, "msg=\"dry run complete: nothing was changed\" keys=42 databases=15 roles=16 slots=17");
  for (const std::string& want :
       {slot + bound(1) + " slot_name=app_idle active=false db=\"app two\"",
        slot + bound(7) + " slot_name=dumpvault_slot_2 active=false db=leftover",
        slot + bound(7) + " slot_name=left_busy active=true db=leftover",
        "msg=\"dry run: could not drop role\"" + bound(3) +
            " role=tmpl_user error=\"objects in database \\\"template1\\\" depend on it\""}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }

  testsupport::RunResult real = runCommand();
  ASSERT_EQ(real.exitCode, 0) << real.out << real.err;
  const Counts after = counts();
  // Every instance gets a new testdb, which is not among the databases removed.
  const long removedDatabases = before.databases - after.databases + long(kTestInstances.size());
  EXPECT_EQ(totals, "msg=\"dry run complete: nothing was changed\" keys=" + std::to_string(before.keys - after.keys) +
                        " databases=" + std::to_string(removedDatabases) +
                        " roles=" + std::to_string(before.roles - after.roles) +
                        " slots=" + std::to_string(before.slots - after.slots));
  for (size_t i = 0; i < kTestInstances.size(); ++i) {
    testsupport::InstanceState clean = cleanup::testing::kClean;
    if (i == 3) clean.roles += ",tmpl_user";
    EXPECT_EQ(StateOf(*instances_[i]), clean) << kTestInstances[i].label;
  }
}

}  // namespace
