#include "internal/config/env_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace config {
namespace {

// Each field's name and key exactly as the settings table gives them, in
// declared order ("-" for fields that only the loader sets).
const std::pair<const char*, const char*> kWantFields[] = {
    {"IsTesting", "-"}, {"EnvMode", "ENV_MODE"}, {"DatabaseDsn", "DATABASE_DSN"},
    {"TestDatabaseDsn", "TEST_DATABASE_DSN"}, {"ValkeyHost", "VALKEY_HOST"}, {"ValkeyPort", "VALKEY_PORT"},
    {"ValkeyUsername", "VALKEY_USERNAME"}, {"ValkeyPassword", "VALKEY_PASSWORD"},
    {"ValkeyIsSsl", "VALKEY_IS_SSL"}, {"IsCloud", "IS_CLOUD"}, {"TestLocalhost", "TEST_LOCALHOST"},
    {"TestPostgresPassword", "TEST_POSTGRES_PASSWORD"},  // the test instances' password, read with the rest
    {"ShowDbInstallationVerificationLogs", "SHOW_DB_INSTALLATION_VERIFICATION_LOGS"},
    {"IsManyNodesMode", "IS_MANY_NODES_MODE"}, {"IsPrimaryNode", "IS_PRIMARY_NODE"},
    {"IsProcessingNode", "IS_PROCESSING_NODE"}, {"NodeNetworkThroughputMBs", "NODE_NETWORK_THROUGHPUT_MBPS"},
    {"DataFolder", "-"}, {"TempFolder", "-"}, {"SecretKeyPath", "-"}, {"TelemetryInstancePath", "-"},
    {"IsDisableAnonymousTelemetry", "IS_DISABLE_ANONYMOUS_TELEMETRY"},
    {"TestLogicalPostgres12Port", "TEST_LOGICAL_POSTGRES_12_PORT"},
    {"TestLogicalPostgres13Port", "TEST_LOGICAL_POSTGRES_13_PORT"},
    {"TestLogicalPostgres14Port", "TEST_LOGICAL_POSTGRES_14_PORT"},
    {"TestLogicalPostgres15Port", "TEST_LOGICAL_POSTGRES_15_PORT"},
    {"TestLogicalPostgres16Port", "TEST_LOGICAL_POSTGRES_16_PORT"},
    {"TestLogicalPostgres17Port", "TEST_LOGICAL_POSTGRES_17_PORT"},
    {"TestLogicalPostgres18Port", "TEST_LOGICAL_POSTGRES_18_PORT"},
    {"TestPhysicalPostgres17Port", "TEST_PHYSICAL_POSTGRES_17_PORT"},
    {"TestPhysicalPostgres18Port", "TEST_PHYSICAL_POSTGRES_18_PORT"},
    {"TestPhysicalPostgres17NoSummaryPort", "TEST_PHYSICAL_POSTGRES_17_NO_SUMMARY_PORT"},
    {"TestPhysicalPostgres18NoSummaryPort", "TEST_PHYSICAL_POSTGRES_18_NO_SUMMARY_PORT"},
    {"TestPhysicalPostgres17TablespacePort", "TEST_PHYSICAL_POSTGRES_17_TABLESPACE_PORT"},
    {"TestPhysicalPostgres18TablespacePort", "TEST_PHYSICAL_POSTGRES_18_TABLESPACE_PORT"},
    {"TestPhysicalPostgres17RestoreTargetPort", "TEST_PHYSICAL_POSTGRES_17_RESTORE_TARGET_PORT"},
    {"TestMinioPort", "TEST_MINIO_PORT"}, {"TestMinioConsolePort", "TEST_MINIO_CONSOLE_PORT"},
    {"TestAzuriteBlobPort", "TEST_AZURITE_BLOB_PORT"}, {"TestNASPort", "TEST_NAS_PORT"},
    {"TestFTPPort", "TEST_FTP_PORT"}, {"TestSFTPPort", "TEST_SFTP_PORT"},
    {"TestLogicalMysql57Port", "TEST_LOGICAL_MYSQL_57_PORT"}, {"TestLogicalMysql80Port", "TEST_LOGICAL_MYSQL_80_PORT"},
    {"TestLogicalMysql84Port", "TEST_LOGICAL_MYSQL_84_PORT"}, {"TestLogicalMysql90Port", "TEST_LOGICAL_MYSQL_90_PORT"},
    {"TestLogicalMariadb55Port", "TEST_LOGICAL_MARIADB_55_PORT"},
    {"TestLogicalMariadb101Port", "TEST_LOGICAL_MARIADB_101_PORT"},
    {"TestLogicalMariadb102Port", "TEST_LOGICAL_MARIADB_102_PORT"},
    {"TestLogicalMariadb103Port", "TEST_LOGICAL_MARIADB_103_PORT"},
    {"TestLogicalMariadb104Port", "TEST_LOGICAL_MARIADB_104_PORT"},
    {"TestLogicalMariadb105Port", "TEST_LOGICAL_MARIADB_105_PORT"},
    {"TestLogicalMariadb106Port", "TEST_LOGICAL_MARIADB_106_PORT"},
    {"TestLogicalMariadb1011Port", "TEST_LOGICAL_MARIADB_1011_PORT"},
    {"TestLogicalMariadb114Port", "TEST_LOGICAL_MARIADB_114_PORT"},
    {"TestLogicalMariadb118Port", "TEST_LOGICAL_MARIADB_118_PORT"},
    {"TestLogicalMariadb120Port", "TEST_LOGICAL_MARIADB_120_PORT"},
    {"TestLogicalMongodb40Port", "TEST_LOGICAL_MONGODB_40_PORT"},
    {"TestLogicalMongodb42Port", "TEST_LOGICAL_MONGODB_42_PORT"},
    {"TestLogicalMongodb44Port", "TEST_LOGICAL_MONGODB_44_PORT"},
    {"TestLogicalMongodb50Port", "TEST_LOGICAL_MONGODB_50_PORT"},
    {"TestLogicalMongodb60Port", "TEST_LOGICAL_MONGODB_60_PORT"},
    {"TestLogicalMongodb70Port", "TEST_LOGICAL_MONGODB_70_PORT"},
    {"TestLogicalMongodb82Port", "TEST_LOGICAL_MONGODB_82_PORT"},
    {"TestLogicalPostgresSslPort", "TEST_LOGICAL_POSTGRES_SSL_PORT"},
    {"TestLogicalPostgresMtlsPort", "TEST_LOGICAL_POSTGRES_MTLS_PORT"},
    {"TestLogicalMariadbSslPort", "TEST_LOGICAL_MARIADB_SSL_PORT"},
    {"TestLogicalMysqlSslPort", "TEST_LOGICAL_MYSQL_SSL_PORT"},
    {"TestLogicalMongodbSslPort", "TEST_LOGICAL_MONGODB_SSL_PORT"},
    {"GitHubClientID", "GITHUB_CLIENT_ID"}, {"GitHubClientSecret", "GITHUB_CLIENT_SECRET"},
    {"GoogleClientID", "GOOGLE_CLIENT_ID"}, {"GoogleClientSecret", "GOOGLE_CLIENT_SECRET"},
    {"CloudflareTurnstileSecretKey", "CLOUDFLARE_TURNSTILE_SECRET_KEY"},
    {"CloudflareTurnstileSiteKey", "CLOUDFLARE_TURNSTILE_SITE_KEY"}, {"SMTPHost", "SMTP_HOST"},
    {"SMTPPort", "SMTP_PORT"}, {"SMTPUser", "SMTP_USER"}, {"SMTPPassword", "SMTP_PASSWORD"},
    {"SMTPFrom", "SMTP_FROM"}, {"DumpvaultURL", "DUMPVAULT_URL"},
};

// Removes every key of the record from the environment, before and after
// each test, so cases cannot leak into each other.
class EnvReader : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Takes the keys from the table itself, so a setting added there is cleared without a change
  // here. It is static and touches only the environment, which lets a test call it again between
  // its own cases.
  static void clear() {
    for (const EnvField& f : envFields()) {
      if (f.key) unsetenv(f.key);
    }
    // This lower-case key is no row of the table, so the loop misses it; FillsFieldsByKeyAndType
    // sets it.
    unsetenv("valkey_host");
  }
};

// Flattens rows to text, so that two tables compare as plain vectors and a mismatch prints
// readable names. A null key becomes "-", the mark kWantFields uses.
std::vector<std::string> nameKeyLines(std::span<const EnvField> fields) {
  std::vector<std::string> lines;
  for (const EnvField& f : fields) lines.push_back(std::string(f.name) + " " + (f.key ? f.key : "-"));
  return lines;
}

// The expected list is written out by hand rather than expanded from CONFIG_ENV_FIELDS; otherwise
// both sides would change together and a renamed key or moved row would go unnoticed.
TEST_F(EnvReader, FieldTableMatchesTheRecordInDeclaredOrder) {
  std::vector<std::string> want;
  for (const auto& [name, key] : kWantFields) want.push_back(std::string(name) + " " + key);
  EXPECT_EQ(nameKeyLines(envFields()), want);

  // Members in strictly increasing address order: each entry points at its
  // own member, and the table follows the declaration.
  EnvVariables record;
  // Starts as null, giving the first field's address something to be compared with.
  const char* previous = nullptr;
  for (const EnvField& f : envFields()) {
    // The variant may hold a pointer to a bool, integer or string member; casting each address to
    // const char* gives the three a common type to compare.
    const char* at = std::visit([&](auto m) { return reinterpret_cast<const char*>(&(record.*m)); }, f.member);
    // Strictly less, so two rows naming the same member fail as well as two rows out of order.
    EXPECT_LT(previous, at) << f.name;
    previous = at;
  }
  // Bounds the last address by the end of the record.
  EXPECT_LT(previous, reinterpret_cast<const char*>(&record) + sizeof record);
}

// Accepted spellings are matched exactly: " true" fails because nothing is trimmed, and "tRUE"
// because only the listed mixtures of case count.
TEST_F(EnvReader, Booleans) {
  const std::pair<const char*, bool> good[] = {
      {"1", true},  {"t", true},  {"T", true},      {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false},     {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, want] : good) {
    auto got = parseBool(text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // Every rejected boolean ends with this same hint, so the cases below differ only in the quoted
  // text.
  const std::string rule = " (use 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)";
  const std::pair<const char*, std::string> bad[] = {
      {"yes", "invalid boolean \"yes\"" + rule}, {"on", "invalid boolean \"on\"" + rule},
      {" true", "invalid boolean \" true\"" + rule}, {"tRUE", "invalid boolean \"tRUE\"" + rule},
      {"2", "invalid boolean \"2\"" + rule},     {"", "invalid boolean \"\"" + rule},
  };
  for (const auto& [text, want] : bad) {
    auto got = parseBool(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text(), want);
  }
}

// Covers each base, sign and underscore position, and both ends of the 64-bit range from either
// side.
TEST_F(EnvReader, Integers) {
  // Some of these hinge on the prefix: "010" loses its 0 and reads "10" in base 8, giving 8, while
  // "0_7" leaves "_7", whose underscore is allowed because it directly follows the prefix. The
  // limits appear in decimal and hexadecimal, as the overflow test divides by the base.
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},        {"125", 125},       {"+7", 7},         {"-1", -1},          {"-5", -5},
      {"0x7d", 125},   {"0X7D", 125},      {"-0x10", -16},    {"010", 8},          {"0o17", 15},
      {"0O17", 15},    {"00", 0},          {"0b101", 5},      {"0B11", 3},         {"1_000", 1000},
      {"0x_1f", 31},   {"0_7", 7},         {"0b_1_0", 2},     {"-0", 0},
      {"9223372036854775807", INT64_MAX},  {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},   {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& [text, want] : good) {
    auto got = parseInt64(text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
  }
  // The reason given depends on the order of checks. "+-1" loses one sign only, so the second is
  // reported as a bad digit; "0x" has nothing left after its prefix and reports no digits.
  // "0x10000000000000000" is 2^64, which would wrap to 0 if multiplied unchecked; the reader stops
  // at its last digit, when the value is already 2^60 and the most allowed is 2^59 - 1.
  const std::pair<const char*, const char*> bad[] = {
      {"09", "invalid integer \"09\" (\"9\" is not a base-8 digit)"},
      {"0b2", "invalid integer \"0b2\" (\"2\" is not a base-2 digit)"},
      {"12a", "invalid integer \"12a\" (\"a\" is not a base-10 digit)"},
      {" 1", "invalid integer \" 1\" (\" \" is not a base-10 digit)"},
      {"1.5", "invalid integer \"1.5\" (\".\" is not a base-10 digit)"},
      {"+-1", "invalid integer \"+-1\" (\"-\" is not a base-10 digit)"},
      {"1__000", "invalid integer \"1__000\" (misplaced underscore)"},
      {"1000_", "invalid integer \"1000_\" (misplaced underscore)"},
      {"_1", "invalid integer \"_1\" (misplaced underscore)"},
      {"0x__1", "invalid integer \"0x__1\" (misplaced underscore)"},
      {"", "invalid integer \"\" (no digits)"},
      {"-", "invalid integer \"-\" (no digits)"},
      {"0x", "invalid integer \"0x\" (no digits)"},
      {"9223372036854775808", "integer \"9223372036854775808\" is out of the 64-bit range"},
      {"-9223372036854775809", "integer \"-9223372036854775809\" is out of the 64-bit range"},
      {"0x10000000000000000", "integer \"0x10000000000000000\" is out of the 64-bit range"},
  };
  for (const auto& [text, want] : bad) {
    auto got = parseInt64(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text(), want);
  }
}

// Runs one pass over text, boolean and integer fields, mixing present, absent and wrongly cased
// variables.
TEST_F(EnvReader, FillsFieldsByKeyAndType) {
  setenv("ENV_MODE", "Production", 1);
  // The spaces must survive, as text fields are stored unchanged.
  setenv("VALKEY_USERNAME", "  spaced  ", 1);
  setenv("VALKEY_IS_SSL", "TRUE", 1);
  setenv("IS_CLOUD", "False", 1);
  setenv("NODE_NETWORK_THROUGHPUT_MBPS", "0x7d", 1);
  setenv("SMTP_PORT", "-5", 1);
  // Names are case-sensitive here, so this variable must not reach ValkeyHost.
  setenv("valkey_host", "lower-case key", 1);
  EnvVariables env;
  // Preset to true so that "False" has to be stored actively; with the default of false, a skipped
  // field would look the same.
  env.IsCloud = true;
  // TEST_NAS_PORT is unset, so this text shows that absent variables leave their field alone.
  env.TestNASPort = "kept when absent";
  auto r = readEnvVariables(env);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Starts from defaults and names only what should differ. IsCloud is left out because its
  // expected value, false, is the default.
  EnvVariables want;
  want.EnvMode = "Production";
  want.ValkeyUsername = "  spaced  ";
  want.ValkeyIsSsl = true;
  want.NodeNetworkThroughputMBs = 125;
  want.SMTPPort = -5;
  want.TestNASPort = "kept when absent";
  // The defaulted comparison covers every member, so a value written to the wrong field fails too.
  EXPECT_TRUE(env == want);
  EXPECT_EQ(env.ValkeyHost, "");
}

// Which fault is reported follows the declared order of the fields, not the order in which
// variables were set.
TEST_F(EnvReader, FirstBadFieldEndsTheReading) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    std::string want;
  };
  // The middle cases set SMTP_PORT first, yet the error names IsCloud or NodeNetworkThroughputMBs,
  // both declared earlier. Dropping one bad variable at a time moves the report on to the next
  // field.
  const Case cases[] = {
      {{{"VALKEY_IS_SSL", "yes"}},
       "parsing field ValkeyIsSsl env VALKEY_IS_SSL: invalid boolean \"yes\" (use 1, t, T, TRUE, true, True, 0, f, "
       "F, FALSE, false or False)"},
      {{{"SMTP_PORT", "09"}, {"IS_CLOUD", "maybe"}, {"NODE_NETWORK_THROUGHPUT_MBPS", "1__000"}},
       "parsing field IsCloud env IS_CLOUD: invalid boolean \"maybe\" (use 1, t, T, TRUE, true, True, 0, f, F, "
       "FALSE, false or False)"},
      {{{"SMTP_PORT", "09"}, {"NODE_NETWORK_THROUGHPUT_MBPS", "1__000"}},
       "parsing field NodeNetworkThroughputMBs env NODE_NETWORK_THROUGHPUT_MBPS: invalid integer \"1__000\" "
       "(misplaced underscore)"},
      {{{"SMTP_PORT", "09"}},
       "parsing field SMTPPort env SMTP_PORT: invalid integer \"09\" (\"9\" is not a base-8 digit)"},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole test, not per case. Without this, the bad VALKEY_IS_SSL of the
    // first case would remain and be reported in all the others.
    clear();
    for (const auto& [k, v] : c.vars) setenv(k, v, 1);
    // This key belongs to the last row of the table and its value is valid text, so it would be
    // stored if reading went on past the fault.
    setenv("DUMPVAULT_URL", "declared last", 1);
    // A fresh record for each case, so that an empty DumpvaultURL below says something about this
    // reading alone.
    EnvVariables env;
    auto r = readEnvVariables(env);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(env.DumpvaultURL, "") << "a field after the bad one was read";
  }
}

}  // namespace
}  // namespace config
