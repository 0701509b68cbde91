#include "faults/fault_support.h"

#include <gtest/gtest.h>

#include <thread>

#include "testsupport/instances.h"

namespace faults {

testsupport::PgClusterOptions ClusterOptions() {
  testsupport::PgClusterOptions options;
  options.superuserPassword = kMetadataPassword;
  return options;
}

std::unique_ptr<testsupport::PgCluster> StartSeededInstance(const testsupport::PgClusterOptions& options) {
  auto c = testsupport::PgCluster::Start(options);
  // Dollar quoting, because kInstancePassword holds single quotes that would end an ordinary SQL
  // literal.
  c->Exec("CREATE ROLE testuser LOGIN SUPERUSER PASSWORD $pw$" + std::string(kInstancePassword) + "$pw$");
  c->Exec("CREATE DATABASE leftover");
  c->Exec("CREATE ROLE leftover_role; SELECT pg_create_physical_replication_slot('dumpvault_slot_1')");
  return c;
}

std::string InstanceFields(size_t place, const std::string& port) {
  return " pg_label=" + std::string(testsupport::kTestInstances[place].label) + " port=" + port;
}

std::string SlotDropped(size_t place, const std::string& port) {
  return "msg=\"dropped leftover replication slot\"" + InstanceFields(place, port) + " slot_name=dumpvault_slot_1";
}

std::string ResetComplete(size_t place, const std::string& port) {
  return "msg=\"test PG container reset complete\"" + InstanceFields(place, port);
}

std::vector<std::string> SeededResetLines(const std::string& port, size_t from) {
  std::vector<std::string> lines;
  for (size_t place = from; place < testsupport::kTestInstances.size(); ++place) {
    if (place == from) lines.push_back(SlotDropped(place, port));
    lines.push_back(ResetComplete(place, port));
  }
  return lines;
}

std::unique_ptr<testsupport::PgCluster> StartMetadataServer(const testsupport::PgClusterOptions& options) {
  auto c = testsupport::PgCluster::Start(options);
  c->Exec("CREATE DATABASE meta");
  c->Exec("CREATE TABLE records(id int)", "meta");
  return c;
}

bool HasRecords(const testsupport::PgCluster& c) {
  // A recreated "meta" has no such table, so the query gives no rows and the comparison is false.
  return c.Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta") ==
         std::vector<std::string>{"records"};
}

std::unique_ptr<testsupport::RedisServer> StartValkey(int keys) {
  testsupport::RedisServerOptions options;
  options.requirePass = kValkeyPassword;
  // DEBUG is enabled only when there are keys to populate; with keys at 0 both this and the
  // command below are left out.
  options.debugCommand = keys > 0;
  auto valkey = std::make_unique<testsupport::RedisServer>(options);
  if (keys > 0) valkey->Command({"DEBUG", "POPULATE", std::to_string(keys)});
  return valkey;
}

FirstStages StartFirstStages() {
  FirstStages s;
  s.valkey = StartValkey();
  s.metadata = StartMetadataServer();
  s.settings = BaseSettings();
  s.settings["VALKEY_PORT"] = std::to_string(s.valkey->Port());
  s.settings["TEST_DATABASE_DSN"] = MetadataDsn(s.metadata->Port());
  return s;
}

Settings BaseSettings() {
  testsupport::SettingsChoices choices;
  choices.databaseDsn = "host=127.0.0.1 port=1 dbname=unused user=nobody";
  choices.metadataDsn = MetadataDsn(1);
  choices.valkeyPort = "1";
  choices.valkeyPassword = kValkeyPassword;
  // One port per entry of kTestInstances, so the list keeps pace with the table.
  choices.instancePorts.assign(testsupport::kTestInstances.size(), "1");
  choices.instancePassword = kInstancePassword;
  choices.more = {{"SHOW_DB_INSTALLATION_VERIFICATION_LOGS", "false"}};
  return testsupport::PassingSettings(choices);
}

std::string MetadataDsn(int port) {
  // The quotes are needed because kMetadataPassword contains a blank, which would otherwise end
  // the value.
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres password='" + kMetadataPassword +
         "' dbname=meta sslmode=disable";
}

void SetInstancePorts(Settings& settings, const std::string& port) {
  for (const auto& instance : testsupport::kTestInstances) settings[instance.portKey] = port;
}

std::vector<std::string> StageLines(const testsupport::RunResult& r) {
  std::vector<std::string> out;
  for (const std::string& line : testsupport::Lines(r.out)) {
    std::string text = testsupport::WithoutTime(line);
    // A non-empty out doubles as the "started" flag: lines before the first stage are dropped, and
    // if that stage never shows, the result is empty.
    if (text == testsupport::kValkeyStageLines.front() || !out.empty()) out.push_back(text);
  }
  return out;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // done() is tested before the deadline, so even a zero bound gets one try. With 25 ms, the tries
  // fall at about 0, 10, 20 and 30 ms, then it gives up.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ExpectFailedRun(const testsupport::RunResult& r) { ExpectEndedRun(r, 1); }

void ExpectEndedRun(const testsupport::RunResult& r, int status) {
  // EXPECT rather than ASSERT, so that a hung run still gets the status, standard error and
  // password checks.
  EXPECT_FALSE(r.timedOut) << "the run hung:\n" << r.out << r.err;
  EXPECT_EQ(r.exitCode, status) << r.out << r.err;
  // The command writes only to standard output; anything on standard error
  // (a sanitizer's report among others) is a fault of its own.
  EXPECT_EQ(r.err, "");
  // The marker catches a piece of a password as well as a whole one.
  for (const char* secret : {kValkeyPassword, kMetadataPassword, kInstancePassword, kShippingPassword, "s3cret"}) {
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << "the output holds a password";
  }
}

}  // namespace faults
