#include "faults/fault_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testsupport/instances.h"
#include "testsupport/tools_tree.h"

namespace faults {

namespace fs = std::filesystem;

namespace {

// One ".env" statement. Values without a single quote are taken literally
// inside single quotes; the others go in double quotes, where only the
// double quote needs its backslash as long as the value holds no backslash
// and no "$" (which none of ours do).
std::string dotenvStatement(const std::string& key, const std::string& value) {
  if (value.find_first_of("\\$\n") != std::string::npos)
    throw std::invalid_argument("unsupported .env value for " + key);
  if (value.find('\'') == std::string::npos) return key + "='" + value + "'\n";
  std::string quoted;
  for (char c : value) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return key + "=\"" + quoted + "\"\n";
}

}  // namespace

testsupport::PgClusterOptions ClusterOptions() {
  testsupport::PgClusterOptions options;
  options.superuserPassword = kMetadataPassword;
  return options;
}

std::unique_ptr<testsupport::PgCluster> StartSeededInstance(const testsupport::PgClusterOptions& options) {
  auto c = testsupport::PgCluster::Start(options);
  c->Exec("CREATE ROLE testuser LOGIN SUPERUSER PASSWORD $pw$" + std::string(kInstancePassword) + "$pw$");
  c->Exec("CREATE DATABASE leftover");
  c->Exec("CREATE ROLE leftover_role; SELECT pg_create_physical_replication_slot('dumpvault_slot_1')");
  return c;
}

std::unique_ptr<testsupport::PgCluster> StartMetadataServer(const testsupport::PgClusterOptions& options) {
  auto c = testsupport::PgCluster::Start(options);
  c->Exec("CREATE DATABASE meta");
  c->Exec("CREATE TABLE records(id int)", "meta");
  return c;
}

bool HasRecords(const testsupport::PgCluster& c) {
  return c.Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta") ==
         std::vector<std::string>{"records"};
}

Settings BaseSettings() {
  Settings s = {
      {"ENV_MODE", "development"},
      {"DATABASE_DSN", "host=127.0.0.1 port=1 dbname=unused user=nobody"},
      {"TEST_DATABASE_DSN", MetadataDsn(1)},
      {"VALKEY_HOST", "127.0.0.1"},
      {"VALKEY_PORT", "1"},
      {"VALKEY_PASSWORD", kValkeyPassword},
      {"TEST_LOCALHOST", "127.0.0.1"},
      {"TEST_POSTGRES_PASSWORD", kInstancePassword},
      {"TEST_MINIO_PORT", "9000"},
      {"TEST_MINIO_CONSOLE_PORT", "9001"},
      {"TEST_AZURITE_BLOB_PORT", "10000"},
      {"TEST_NAS_PORT", "7006"},
      {"SHOW_DB_INSTALLATION_VERIFICATION_LOGS", "false"},
  };
  SetInstancePorts(s, "1");
  return s;
}

std::string MetadataDsn(int port) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres password='" + kMetadataPassword +
         "' dbname=meta sslmode=disable";
}

void SetInstancePorts(Settings& settings, const std::string& port) {
  for (const auto& instance : testsupport::kTestInstances) settings[instance.portKey] = port;
}

SourceTree::SourceTree() {
  testsupport::WriteFile(dir_.Path() / "backend" / "CMakePresets.json", "{}\n");
  testsupport::MakeToolsTree(dir_.Path() / "backend");
}

testsupport::RunResult SourceTree::Run(const Settings& settings, std::chrono::milliseconds limit) const {
  return testsupport::Run(Prepare(settings, limit));
}

testsupport::RunOptions SourceTree::Prepare(const Settings& settings, std::chrono::milliseconds limit) const {
  std::string dotenv = "# the test environment of this tree\n";
  for (const auto& [key, value] : settings) dotenv += dotenvStatement(key, value);
  testsupport::WriteFile(dir_.Path() / ".env", dotenv, 0600);
  testsupport::RunOptions options;
  options.argv = {testsupport::CommandBinary().string()};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.cwd = dir_.Path() / "backend";
  options.timeout = limit;
  return options;
}

std::vector<std::string> StageLines(const testsupport::RunResult& r) {
  std::vector<std::string> out;
  for (const std::string& line : testsupport::Lines(r.out)) {
    std::string text = testsupport::WithoutTime(line);
    if (text == "msg=\"resetting Valkey\"" || !out.empty()) out.push_back(text);
  }
  return out;
}

void ExpectFailedRun(const testsupport::RunResult& r) {
  EXPECT_FALSE(r.timedOut) << "the run hung:\n" << r.out << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // The command writes only to standard output; anything on standard error
  // (a sanitizer's report among others) is a fault of its own.
  EXPECT_EQ(r.err, "");
  // The marker catches a piece of a password as well as a whole one.
  for (const char* secret : {kValkeyPassword, kMetadataPassword, kInstancePassword, kShippingPassword, "s3cret"}) {
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << "the output holds a password";
  }
}

}  // namespace faults
