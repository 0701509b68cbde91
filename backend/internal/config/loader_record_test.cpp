// What the loader leaves in the record, observed through config_probe,
// which prints every field after a successful load.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "internal/config/env_reader.h"
#include "internal/config/loader_test_util.h"
#include "internal/platform/dotenv/dotenv.h"

namespace config::testing {
namespace {

struct RecordCase {
  const char* name;
  Edits edits;  // applied to the testing-mode settings
  std::string dotenv;
  std::vector<std::string> want;  // "Field=value" for the fields that matter
  std::string argv0 = "/opt/bin/probe_test";
  std::vector<std::string> args = {};
};

std::vector<std::string> select(const Outcome& o, const std::vector<std::string>& want) {
  std::vector<std::string> got;
  for (const std::string& w : want) {
    std::string name = w.substr(0, w.find('='));
    auto it = o.fields.find(name);
    got.push_back(name + "=" + (it == o.fields.end() ? "<missing>" : it->second));
  }
  return got;
}

void runCases(const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    ScratchTree tree;
    tree.WriteDotenv(c.dotenv);
    Outcome got = RunProgram(ProbeBinary(), c.argv0, c.args, Edited(TestingEnv(), c.edits), tree.Backend() / "cmd/x");
    ASSERT_EQ(got.exitCode, 0) << c.name << "\n" << ::testing::PrintToString(got.lines);
    EXPECT_EQ(select(got, c.want), c.want) << c.name;
  }
}

TEST(LoaderRecord, EnvironmentAndDotenv) {
  runCases({
      {"environment beats .env; .env fills the rest", {{"TEST_LOCALHOST", "env-host"}},
       "TEST_LOCALHOST=file-host\nSMTP_FROM=file@example.com\nVALKEY_USERNAME='file user'\n",
       {"TestLocalhost=env-host", "SMTPFrom=file@example.com", "ValkeyUsername=file user"}},
      {"present but empty beats .env, then counts as absent", {{"TEST_LOCALHOST", ""}, {"VALKEY_USERNAME", ""}},
       "TEST_LOCALHOST=file-host\nVALKEY_USERNAME=file-user\n", {"TestLocalhost=localhost", "ValkeyUsername="}},
      {".env NAME= counts as absent", {{"SHOW_DB_INSTALLATION_VERIFICATION_LOGS", std::nullopt}},
       "TEST_LOCALHOST=\nSHOW_DB_INSTALLATION_VERIFICATION_LOGS=\n",
       {"TestLocalhost=localhost", "ShowDbInstallationVerificationLogs=true"}},
      {"text keeps its blanks", {{"VALKEY_USERNAME", "  spaced  "}}, "", {"ValkeyUsername=  spaced  "}},
  });
}

TEST(LoaderRecord, TestingModeFromTheCommandLine) {
  runCases({
      {"program path", {}, "", {"IsTesting=true"}, "/opt/bin/cleanup_test_db"},
      {"no test anywhere", {}, "", {"IsTesting=false"}, "/opt/bin/probe"},
      {"part of a longer word", {}, "", {"IsTesting=true"}, "/opt/bin/probe", {"latest"}},
      {"upper case does not count", {}, "", {"IsTesting=false"}, "/opt/bin/probe", {"TEST", "Test"}},
      {"a later argument", {}, "", {"IsTesting=true"}, "/opt/bin/probe", {"x", "y-testing"}},
  });
}

TEST(LoaderRecord, DatabaseConnectionString) {
  runCases({
      {"testing mode takes the test DSN", {{"DATABASE_DSN", "dsn-main"}, {"TEST_DATABASE_DSN", "dsn-test"}}, "",
       {"DatabaseDsn=dsn-test", "TestDatabaseDsn=dsn-test"}},
      {"the external override applies after the copy",
       {{"TEST_DATABASE_DSN", "dsn-test"}, {"DANGEROUS_EXTERNAL_DATABASE_DSN", "dsn-external"}}, "",
       {"DatabaseDsn=dsn-external"}},
      {"outside testing mode the main DSN", {{"DATABASE_DSN", "dsn-main"}, {"TEST_DATABASE_DSN", "dsn-test"}}, "",
       {"DatabaseDsn=dsn-main", "IsTesting=false"}, "/opt/bin/probe"},
      {"outside testing mode the external override alone",
       {{"DATABASE_DSN", std::nullopt}, {"DANGEROUS_EXTERNAL_DATABASE_DSN", "dsn-external"}}, "",
       {"DatabaseDsn=dsn-external"}, "/opt/bin/probe"},
      {"outside testing mode no port is required", {{"DATABASE_DSN", "dsn-main"}, {"TEST_NAS_PORT", std::nullopt},
        {"TEST_LOGICAL_POSTGRES_12_PORT", std::nullopt}}, "", {"TestNASPort=", "TestLogicalPostgres12Port="},
       "/opt/bin/probe"},
  });
}

TEST(LoaderRecord, DefaultsAndNodeFlags) {
  runCases({
      {"all absent", {{"SHOW_DB_INSTALLATION_VERIFICATION_LOGS", std::nullopt}}, "",
       {"NodeNetworkThroughputMBs=125", "IsManyNodesMode=false", "IsPrimaryNode=true", "IsProcessingNode=true",
        "TestLocalhost=localhost", "ShowDbInstallationVerificationLogs=true", "ValkeyIsSsl=false", "SMTPPort=0",
        "TestFTPPort=", "TestLogicalMysql57Port=", "TestLogicalMongodb82Port="}},
      {"throughput 0", {{"NODE_NETWORK_THROUGHPUT_MBPS", "0"}}, "", {"NodeNetworkThroughputMBs=125"}},
      {"throughput -1", {{"NODE_NETWORK_THROUGHPUT_MBPS", "-1"}}, "", {"NodeNetworkThroughputMBs=-1"}},
      {"throughput hexadecimal", {{"NODE_NETWORK_THROUGHPUT_MBPS", "0x7d"}}, "", {"NodeNetworkThroughputMBs=125"}},
      {"throughput octal", {{"NODE_NETWORK_THROUGHPUT_MBPS", "010"}}, "", {"NodeNetworkThroughputMBs=8"}},
      {"throughput underscore", {{"NODE_NETWORK_THROUGHPUT_MBPS", "1_000"}}, "", {"NodeNetworkThroughputMBs=1000"}},
      {"SMTP port without host", {{"SMTP_PORT", "-5"}}, "", {"SMTPPort=-5"}},
      {"single node forces both roles", {{"IS_PRIMARY_NODE", "false"}, {"IS_PROCESSING_NODE", "0"}}, "",
       {"IsPrimaryNode=true", "IsProcessingNode=true"}},
      {"many nodes keeps the flags", {{"IS_MANY_NODES_MODE", "true"}, {"IS_PROCESSING_NODE", "T"}}, "",
       {"IsManyNodesMode=true", "IsPrimaryNode=false", "IsProcessingNode=true"}},
      {"verification logs off", {{"SHOW_DB_INSTALLATION_VERIFICATION_LOGS", "false"}}, "",
       {"ShowDbInstallationVerificationLogs=false"}},
  });
}

TEST(LoaderRecord, ValkeyOverrides) {
  const std::string port = TestingEnv().at("VALKEY_PORT");  // the same in every run
  runCases({
      {"override ignored without DANGEROUS_VALKEY_HOST",
       {{"VALKEY_IS_SSL", "1"}, {"DANGEROUS_VALKEY_PORT", "7000"}, {"DANGEROUS_VALKEY_IS_SSL", "false"}}, "",
       {"ValkeyHost=127.0.0.1", "ValkeyPort=" + port, "ValkeyIsSsl=true"}},
      {"host, port, user and password replaced",
       {{"VALKEY_USERNAME", "u"}, {"DANGEROUS_VALKEY_HOST", "ext.example"}, {"DANGEROUS_VALKEY_PORT", "7000"},
        {"DANGEROUS_VALKEY_USERNAME", "du"}, {"DANGEROUS_VALKEY_PASSWORD", "dp"}}, "",
       {"ValkeyHost=ext.example", "ValkeyPort=7000", "ValkeyUsername=du", "ValkeyPassword=dp"}},
      {"only what is set is replaced",
       {{"VALKEY_USERNAME", "u"}, {"VALKEY_IS_SSL", "True"}, {"DANGEROUS_VALKEY_HOST", "ext.example"},
        {"DANGEROUS_VALKEY_PORT", ""}}, "",
       {"ValkeyHost=ext.example", "ValkeyPort=" + port, "ValkeyUsername=u", "ValkeyIsSsl=true"}},
      {"TLS override 1 is false", {{"DANGEROUS_VALKEY_HOST", "e"}, {"DANGEROUS_VALKEY_IS_SSL", "1"}}, "",
       {"ValkeyIsSsl=false"}},
      {"TLS override TRUE is false", {{"VALKEY_IS_SSL", "1"}, {"DANGEROUS_VALKEY_HOST", "e"},
        {"DANGEROUS_VALKEY_IS_SSL", "TRUE"}}, "", {"ValkeyIsSsl=false"}},
      {"TLS override true", {{"DANGEROUS_VALKEY_HOST", "e"}, {"DANGEROUS_VALKEY_IS_SSL", "true"}}, "",
       {"ValkeyIsSsl=true"}},
  });
}

// The derived paths are computed from the source root and never created.
TEST(LoaderRecord, DerivedPaths) {
  ScratchTree tree;
  tree.WriteDotenv("");
  Outcome got = RunProgram(ProbeBinary(), "probe_test", {}, TestingEnv(), tree.Backend() / "cmd/x");
  ASSERT_EQ(got.exitCode, 0) << ::testing::PrintToString(got.lines);
  const std::string data = tree.Root().string() + "/dumpvault-data";
  const std::vector<std::string> want = {"DataFolder=" + data + "/backups", "TempFolder=" + data + "/temp",
                                         "SecretKeyPath=" + data + "/secret.key",
                                         "TelemetryInstancePath=" + data + "/instance.json"};
  EXPECT_EQ(select(got, want), want);
  EXPECT_FALSE(fs::exists(data));
}

// The repository's .env.example names every setting of the record, and a
// tree configured by it passes the loader in testing mode.
TEST(LoaderRecord, EnvExamplePassesTheLoader) {
  std::ifstream in(CONFIG_ENV_EXAMPLE);
  ASSERT_TRUE(in) << CONFIG_ENV_EXAMPLE;
  std::stringstream text;
  text << in.rdbuf();
  auto statements = platform::dotenv::Parse(text.str());
  ASSERT_TRUE(statements.has_value()) << statements.error().Text();
  std::set<std::string> names;
  for (const auto& [name, value] : *statements) names.insert(name);
  for (const EnvField& field : envFields()) {
    if (field.key) {
      EXPECT_TRUE(names.count(field.key)) << field.key << " is missing from .env.example";
    }
  }
  ScratchTree tree;
  tree.WriteDotenv(text.str());
  Outcome got = RunProgram(ProbeBinary(), "probe_test", {}, {}, tree.Backend());
  ASSERT_EQ(got.exitCode, 0) << ::testing::PrintToString(got.lines);
  const std::vector<std::string> want = {"IsTesting=true", "EnvMode=development", "ValkeyHost=localhost",
                                         "TestLogicalPostgres12Port=5012", "TestNASPort=7006"};
  EXPECT_EQ(select(got, want), want);
}

}  // namespace
}  // namespace config::testing
