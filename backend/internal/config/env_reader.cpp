#include "internal/config/env_reader.h"

#include <cstdlib>

#include "internal/platform/slog/format.h"

namespace config {

namespace {

#define CONFIG_FIELD(name, key) EnvField{#name, key, &EnvVariables::name}

constexpr EnvField kFields[] = {
    CONFIG_FIELD(IsTesting, nullptr),
    CONFIG_FIELD(EnvMode, "ENV_MODE"),
    CONFIG_FIELD(DatabaseDsn, "DATABASE_DSN"),
    CONFIG_FIELD(TestDatabaseDsn, "TEST_DATABASE_DSN"),
    CONFIG_FIELD(ValkeyHost, "VALKEY_HOST"),
    CONFIG_FIELD(ValkeyPort, "VALKEY_PORT"),
    CONFIG_FIELD(ValkeyUsername, "VALKEY_USERNAME"),
    CONFIG_FIELD(ValkeyPassword, "VALKEY_PASSWORD"),
    CONFIG_FIELD(ValkeyIsSsl, "VALKEY_IS_SSL"),
    CONFIG_FIELD(IsCloud, "IS_CLOUD"),
    CONFIG_FIELD(TestLocalhost, "TEST_LOCALHOST"),
    CONFIG_FIELD(ShowDbInstallationVerificationLogs, "SHOW_DB_INSTALLATION_VERIFICATION_LOGS"),
    CONFIG_FIELD(IsManyNodesMode, "IS_MANY_NODES_MODE"),
    CONFIG_FIELD(IsPrimaryNode, "IS_PRIMARY_NODE"),
    CONFIG_FIELD(IsProcessingNode, "IS_PROCESSING_NODE"),
    CONFIG_FIELD(NodeNetworkThroughputMBs, "NODE_NETWORK_THROUGHPUT_MBPS"),
    CONFIG_FIELD(DataFolder, nullptr),
    CONFIG_FIELD(TempFolder, nullptr),
    CONFIG_FIELD(SecretKeyPath, nullptr),
    CONFIG_FIELD(TelemetryInstancePath, nullptr),
    CONFIG_FIELD(IsDisableAnonymousTelemetry, "IS_DISABLE_ANONYMOUS_TELEMETRY"),
    CONFIG_FIELD(TestLogicalPostgres12Port, "TEST_LOGICAL_POSTGRES_12_PORT"),
    CONFIG_FIELD(TestLogicalPostgres13Port, "TEST_LOGICAL_POSTGRES_13_PORT"),
    CONFIG_FIELD(TestLogicalPostgres14Port, "TEST_LOGICAL_POSTGRES_14_PORT"),
    CONFIG_FIELD(TestLogicalPostgres15Port, "TEST_LOGICAL_POSTGRES_15_PORT"),
    CONFIG_FIELD(TestLogicalPostgres16Port, "TEST_LOGICAL_POSTGRES_16_PORT"),
    CONFIG_FIELD(TestLogicalPostgres17Port, "TEST_LOGICAL_POSTGRES_17_PORT"),
    CONFIG_FIELD(TestLogicalPostgres18Port, "TEST_LOGICAL_POSTGRES_18_PORT"),
    CONFIG_FIELD(TestPhysicalPostgres17Port, "TEST_PHYSICAL_POSTGRES_17_PORT"),
    CONFIG_FIELD(TestPhysicalPostgres18Port, "TEST_PHYSICAL_POSTGRES_18_PORT"),
    CONFIG_FIELD(TestPhysicalPostgres17NoSummaryPort, "TEST_PHYSICAL_POSTGRES_17_NO_SUMMARY_PORT"),
    CONFIG_FIELD(TestPhysicalPostgres18NoSummaryPort, "TEST_PHYSICAL_POSTGRES_18_NO_SUMMARY_PORT"),
    CONFIG_FIELD(TestPhysicalPostgres17TablespacePort, "TEST_PHYSICAL_POSTGRES_17_TABLESPACE_PORT"),
    CONFIG_FIELD(TestPhysicalPostgres18TablespacePort, "TEST_PHYSICAL_POSTGRES_18_TABLESPACE_PORT"),
    CONFIG_FIELD(TestPhysicalPostgres17RestoreTargetPort, "TEST_PHYSICAL_POSTGRES_17_RESTORE_TARGET_PORT"),
    CONFIG_FIELD(TestMinioPort, "TEST_MINIO_PORT"),
    CONFIG_FIELD(TestMinioConsolePort, "TEST_MINIO_CONSOLE_PORT"),
    CONFIG_FIELD(TestAzuriteBlobPort, "TEST_AZURITE_BLOB_PORT"),
    CONFIG_FIELD(TestNASPort, "TEST_NAS_PORT"),
    CONFIG_FIELD(TestFTPPort, "TEST_FTP_PORT"),
    CONFIG_FIELD(TestSFTPPort, "TEST_SFTP_PORT"),
    CONFIG_FIELD(TestLogicalMysql57Port, "TEST_LOGICAL_MYSQL_57_PORT"),
    CONFIG_FIELD(TestLogicalMysql80Port, "TEST_LOGICAL_MYSQL_80_PORT"),
    CONFIG_FIELD(TestLogicalMysql84Port, "TEST_LOGICAL_MYSQL_84_PORT"),
    CONFIG_FIELD(TestLogicalMysql90Port, "TEST_LOGICAL_MYSQL_90_PORT"),
    CONFIG_FIELD(TestLogicalMariadb55Port, "TEST_LOGICAL_MARIADB_55_PORT"),
    CONFIG_FIELD(TestLogicalMariadb101Port, "TEST_LOGICAL_MARIADB_101_PORT"),
    CONFIG_FIELD(TestLogicalMariadb102Port, "TEST_LOGICAL_MARIADB_102_PORT"),
    CONFIG_FIELD(TestLogicalMariadb103Port, "TEST_LOGICAL_MARIADB_103_PORT"),
    CONFIG_FIELD(TestLogicalMariadb104Port, "TEST_LOGICAL_MARIADB_104_PORT"),
    CONFIG_FIELD(TestLogicalMariadb105Port, "TEST_LOGICAL_MARIADB_105_PORT"),
    CONFIG_FIELD(TestLogicalMariadb106Port, "TEST_LOGICAL_MARIADB_106_PORT"),
    CONFIG_FIELD(TestLogicalMariadb1011Port, "TEST_LOGICAL_MARIADB_1011_PORT"),
    CONFIG_FIELD(TestLogicalMariadb114Port, "TEST_LOGICAL_MARIADB_114_PORT"),
    CONFIG_FIELD(TestLogicalMariadb118Port, "TEST_LOGICAL_MARIADB_118_PORT"),
    CONFIG_FIELD(TestLogicalMariadb120Port, "TEST_LOGICAL_MARIADB_120_PORT"),
    CONFIG_FIELD(TestLogicalMongodb40Port, "TEST_LOGICAL_MONGODB_40_PORT"),
    CONFIG_FIELD(TestLogicalMongodb42Port, "TEST_LOGICAL_MONGODB_42_PORT"),
    CONFIG_FIELD(TestLogicalMongodb44Port, "TEST_LOGICAL_MONGODB_44_PORT"),
    CONFIG_FIELD(TestLogicalMongodb50Port, "TEST_LOGICAL_MONGODB_50_PORT"),
    CONFIG_FIELD(TestLogicalMongodb60Port, "TEST_LOGICAL_MONGODB_60_PORT"),
    CONFIG_FIELD(TestLogicalMongodb70Port, "TEST_LOGICAL_MONGODB_70_PORT"),
    CONFIG_FIELD(TestLogicalMongodb82Port, "TEST_LOGICAL_MONGODB_82_PORT"),
    CONFIG_FIELD(TestLogicalPostgresSslPort, "TEST_LOGICAL_POSTGRES_SSL_PORT"),
    CONFIG_FIELD(TestLogicalPostgresMtlsPort, "TEST_LOGICAL_POSTGRES_MTLS_PORT"),
    CONFIG_FIELD(TestLogicalMariadbSslPort, "TEST_LOGICAL_MARIADB_SSL_PORT"),
    CONFIG_FIELD(TestLogicalMysqlSslPort, "TEST_LOGICAL_MYSQL_SSL_PORT"),
    CONFIG_FIELD(TestLogicalMongodbSslPort, "TEST_LOGICAL_MONGODB_SSL_PORT"),
    CONFIG_FIELD(GitHubClientID, "GITHUB_CLIENT_ID"),
    CONFIG_FIELD(GitHubClientSecret, "GITHUB_CLIENT_SECRET"),
    CONFIG_FIELD(GoogleClientID, "GOOGLE_CLIENT_ID"),
    CONFIG_FIELD(GoogleClientSecret, "GOOGLE_CLIENT_SECRET"),
    CONFIG_FIELD(CloudflareTurnstileSecretKey, "CLOUDFLARE_TURNSTILE_SECRET_KEY"),
    CONFIG_FIELD(CloudflareTurnstileSiteKey, "CLOUDFLARE_TURNSTILE_SITE_KEY"),
    CONFIG_FIELD(SMTPHost, "SMTP_HOST"),
    CONFIG_FIELD(SMTPPort, "SMTP_PORT"),
    CONFIG_FIELD(SMTPUser, "SMTP_USER"),
    CONFIG_FIELD(SMTPPassword, "SMTP_PASSWORD"),
    CONFIG_FIELD(SMTPFrom, "SMTP_FROM"),
    CONFIG_FIELD(DumpvaultURL, "DUMPVAULT_URL"),
};

#undef CONFIG_FIELD

// Only boolean and integer values reach a conversion failure, and those
// are never secrets, so the failure may show the value.
std::string quoted(std::string_view s) {
  std::string out;
  platform::slog::AppendQuoted(out, s);
  return out;
}

std::unexpected<platform::Error> badInteger(std::string_view text, const std::string& why) {
  return platform::Fail("invalid integer " + quoted(text) + " (" + why + ")");
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Splits off the base prefix: 0x, 0o, 0b or a bare leading 0 (which, like
// the others, may be followed by an underscore).
int basePrefix(std::string_view& digits) {
  if (digits.size() < 2 || digits[0] != '0') return 10;
  switch (digits[1]) {
    case 'x': case 'X': digits.remove_prefix(2); return 16;
    case 'o': case 'O': digits.remove_prefix(2); return 8;
    case 'b': case 'B': digits.remove_prefix(2); return 2;
    default: digits.remove_prefix(1); return 8;
  }
}

platform::Result<> store(std::string& field, const char* value) {
  field = value;
  return {};
}

platform::Result<> store(bool& field, const char* value) {
  auto parsed = parseBool(value);
  if (!parsed) return platform::Fail(parsed.error());
  field = *parsed;
  return {};
}

platform::Result<> store(int64_t& field, const char* value) {
  auto parsed = parseInt64(value);
  if (!parsed) return platform::Fail(parsed.error());
  field = *parsed;
  return {};
}

}  // namespace

std::span<const EnvField> envFields() { return kFields; }

platform::Result<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return platform::Fail("invalid boolean " + quoted(text) +
                        " (use 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)");
}

platform::Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  const bool prefixed = digits.size() >= 2 && digits[0] == '0';
  const int base = basePrefix(digits);
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t value = 0;
  bool afterDigit = prefixed;  // an underscore may follow the prefix
  bool anyDigit = false;
  for (char c : digits) {
    if (c == '_') {
      if (!afterDigit) return badInteger(text, "misplaced underscore");
      afterDigit = false;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) {
      return badInteger(text, quoted(std::string_view(&c, 1)) + " is not a base-" + std::to_string(base) + " digit");
    }
    if (value > (limit - uint64_t(d)) / uint64_t(base)) {
      return platform::Fail("integer " + quoted(text) + " is out of the 64-bit range");
    }
    value = value * uint64_t(base) + uint64_t(d);
    afterDigit = anyDigit = true;
  }
  if (!anyDigit) return badInteger(text, "no digits");
  if (!afterDigit) return badInteger(text, "misplaced underscore");
  return negative ? int64_t(0 - value) : int64_t(value);
}

platform::Result<> readEnvVariables(EnvVariables& env) {
  for (const EnvField& field : kFields) {
    if (field.key == nullptr) continue;
    const char* value = std::getenv(field.key);
    if (value == nullptr) continue;
    platform::Result<> stored = std::visit([&](auto member) { return store(env.*member, value); }, field.member);
    if (!stored) {
      return platform::Wrapf(std::string("parsing field ") + field.name + " env " + field.key, stored.error());
    }
  }
  return {};
}

}  // namespace config
