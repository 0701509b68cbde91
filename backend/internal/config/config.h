#pragma once

#include <cstdint>
#include <string>

#include "internal/util/env/enums.h"

// Every setting of the backend, one row each in declared order:
// FIELD(type, name, environment key). A field whose key is nullptr is set
// by the loader alone. The record below and the environment reader's table
// are both expanded from this list, so a new setting is one row here.
#define CONFIG_ENV_FIELDS(FIELD) \
  FIELD(bool, IsTesting, nullptr) \
  FIELD(env_utils::EnvMode, EnvMode, "ENV_MODE") \
  FIELD(std::string, DatabaseDsn, "DATABASE_DSN") \
  FIELD(std::string, TestDatabaseDsn, "TEST_DATABASE_DSN") \
  FIELD(std::string, ValkeyHost, "VALKEY_HOST") \
  FIELD(std::string, ValkeyPort, "VALKEY_PORT") \
  FIELD(std::string, ValkeyUsername, "VALKEY_USERNAME") \
  FIELD(std::string, ValkeyPassword, "VALKEY_PASSWORD") \
  FIELD(bool, ValkeyIsSsl, "VALKEY_IS_SSL") \
  FIELD(bool, IsCloud, "IS_CLOUD") \
  FIELD(std::string, TestLocalhost, "TEST_LOCALHOST") \
  FIELD(std::string, TestPostgresPassword, "TEST_POSTGRES_PASSWORD") \
  FIELD(bool, ShowDbInstallationVerificationLogs, "SHOW_DB_INSTALLATION_VERIFICATION_LOGS") \
  FIELD(bool, IsManyNodesMode, "IS_MANY_NODES_MODE") \
  FIELD(bool, IsPrimaryNode, "IS_PRIMARY_NODE") \
  FIELD(bool, IsProcessingNode, "IS_PROCESSING_NODE") \
  FIELD(int64_t, NodeNetworkThroughputMBs, "NODE_NETWORK_THROUGHPUT_MBPS") \
  FIELD(std::string, DataFolder, nullptr) \
  FIELD(std::string, TempFolder, nullptr) \
  FIELD(std::string, SecretKeyPath, nullptr) \
  FIELD(std::string, TelemetryInstancePath, nullptr) \
  FIELD(bool, IsDisableAnonymousTelemetry, "IS_DISABLE_ANONYMOUS_TELEMETRY") \
  FIELD(std::string, TestLogicalPostgres12Port, "TEST_LOGICAL_POSTGRES_12_PORT") \
  FIELD(std::string, TestLogicalPostgres13Port, "TEST_LOGICAL_POSTGRES_13_PORT") \
  FIELD(std::string, TestLogicalPostgres14Port, "TEST_LOGICAL_POSTGRES_14_PORT") \
  FIELD(std::string, TestLogicalPostgres15Port, "TEST_LOGICAL_POSTGRES_15_PORT") \
  FIELD(std::string, TestLogicalPostgres16Port, "TEST_LOGICAL_POSTGRES_16_PORT") \
  FIELD(std::string, TestLogicalPostgres17Port, "TEST_LOGICAL_POSTGRES_17_PORT") \
  FIELD(std::string, TestLogicalPostgres18Port, "TEST_LOGICAL_POSTGRES_18_PORT") \
  FIELD(std::string, TestPhysicalPostgres17Port, "TEST_PHYSICAL_POSTGRES_17_PORT") \
  FIELD(std::string, TestPhysicalPostgres18Port, "TEST_PHYSICAL_POSTGRES_18_PORT") \
  FIELD(std::string, TestPhysicalPostgres17NoSummaryPort, "TEST_PHYSICAL_POSTGRES_17_NO_SUMMARY_PORT") \
  FIELD(std::string, TestPhysicalPostgres18NoSummaryPort, "TEST_PHYSICAL_POSTGRES_18_NO_SUMMARY_PORT") \
  FIELD(std::string, TestPhysicalPostgres17TablespacePort, "TEST_PHYSICAL_POSTGRES_17_TABLESPACE_PORT") \
  FIELD(std::string, TestPhysicalPostgres18TablespacePort, "TEST_PHYSICAL_POSTGRES_18_TABLESPACE_PORT") \
  FIELD(std::string, TestPhysicalPostgres17RestoreTargetPort, "TEST_PHYSICAL_POSTGRES_17_RESTORE_TARGET_PORT") \
  FIELD(std::string, TestMinioPort, "TEST_MINIO_PORT") \
  FIELD(std::string, TestMinioConsolePort, "TEST_MINIO_CONSOLE_PORT") \
  FIELD(std::string, TestAzuriteBlobPort, "TEST_AZURITE_BLOB_PORT") \
  FIELD(std::string, TestNASPort, "TEST_NAS_PORT") \
  FIELD(std::string, TestFTPPort, "TEST_FTP_PORT") \
  FIELD(std::string, TestSFTPPort, "TEST_SFTP_PORT") \
  FIELD(std::string, TestLogicalMysql57Port, "TEST_LOGICAL_MYSQL_57_PORT") \
  FIELD(std::string, TestLogicalMysql80Port, "TEST_LOGICAL_MYSQL_80_PORT") \
  FIELD(std::string, TestLogicalMysql84Port, "TEST_LOGICAL_MYSQL_84_PORT") \
  FIELD(std::string, TestLogicalMysql90Port, "TEST_LOGICAL_MYSQL_90_PORT") \
  FIELD(std::string, TestLogicalMariadb55Port, "TEST_LOGICAL_MARIADB_55_PORT") \
  FIELD(std::string, TestLogicalMariadb101Port, "TEST_LOGICAL_MARIADB_101_PORT") \
  FIELD(std::string, TestLogicalMariadb102Port, "TEST_LOGICAL_MARIADB_102_PORT") \
  FIELD(std::string, TestLogicalMariadb103Port, "TEST_LOGICAL_MARIADB_103_PORT") \
  FIELD(std::string, TestLogicalMariadb104Port, "TEST_LOGICAL_MARIADB_104_PORT") \
  FIELD(std::string, TestLogicalMariadb105Port, "TEST_LOGICAL_MARIADB_105_PORT") \
  FIELD(std::string, TestLogicalMariadb106Port, "TEST_LOGICAL_MARIADB_106_PORT") \
  FIELD(std::string, TestLogicalMariadb1011Port, "TEST_LOGICAL_MARIADB_1011_PORT") \
  FIELD(std::string, TestLogicalMariadb114Port, "TEST_LOGICAL_MARIADB_114_PORT") \
  FIELD(std::string, TestLogicalMariadb118Port, "TEST_LOGICAL_MARIADB_118_PORT") \
  FIELD(std::string, TestLogicalMariadb120Port, "TEST_LOGICAL_MARIADB_120_PORT") \
  FIELD(std::string, TestLogicalMongodb40Port, "TEST_LOGICAL_MONGODB_40_PORT") \
  FIELD(std::string, TestLogicalMongodb42Port, "TEST_LOGICAL_MONGODB_42_PORT") \
  FIELD(std::string, TestLogicalMongodb44Port, "TEST_LOGICAL_MONGODB_44_PORT") \
  FIELD(std::string, TestLogicalMongodb50Port, "TEST_LOGICAL_MONGODB_50_PORT") \
  FIELD(std::string, TestLogicalMongodb60Port, "TEST_LOGICAL_MONGODB_60_PORT") \
  FIELD(std::string, TestLogicalMongodb70Port, "TEST_LOGICAL_MONGODB_70_PORT") \
  FIELD(std::string, TestLogicalMongodb82Port, "TEST_LOGICAL_MONGODB_82_PORT") \
  FIELD(std::string, TestLogicalPostgresSslPort, "TEST_LOGICAL_POSTGRES_SSL_PORT") \
  FIELD(std::string, TestLogicalPostgresMtlsPort, "TEST_LOGICAL_POSTGRES_MTLS_PORT") \
  FIELD(std::string, TestLogicalMariadbSslPort, "TEST_LOGICAL_MARIADB_SSL_PORT") \
  FIELD(std::string, TestLogicalMysqlSslPort, "TEST_LOGICAL_MYSQL_SSL_PORT") \
  FIELD(std::string, TestLogicalMongodbSslPort, "TEST_LOGICAL_MONGODB_SSL_PORT") \
  FIELD(std::string, GitHubClientID, "GITHUB_CLIENT_ID") \
  FIELD(std::string, GitHubClientSecret, "GITHUB_CLIENT_SECRET") \
  FIELD(std::string, GoogleClientID, "GOOGLE_CLIENT_ID") \
  FIELD(std::string, GoogleClientSecret, "GOOGLE_CLIENT_SECRET") \
  FIELD(std::string, CloudflareTurnstileSecretKey, "CLOUDFLARE_TURNSTILE_SECRET_KEY") \
  FIELD(std::string, CloudflareTurnstileSiteKey, "CLOUDFLARE_TURNSTILE_SITE_KEY") \
  FIELD(std::string, SMTPHost, "SMTP_HOST") \
  FIELD(int64_t, SMTPPort, "SMTP_PORT") \
  FIELD(std::string, SMTPUser, "SMTP_USER") \
  FIELD(std::string, SMTPPassword, "SMTP_PASSWORD") \
  FIELD(std::string, SMTPFrom, "SMTP_FROM") \
  FIELD(std::string, DumpvaultURL, "DUMPVAULT_URL")

namespace config {

// Every setting of the backend, in declared order; each field starts out
// false, 0 or empty.
struct EnvVariables {
#define CONFIG_DECLARE_FIELD(type, name, key) type name{};
  CONFIG_ENV_FIELDS(CONFIG_DECLARE_FIELD)
#undef CONFIG_DECLARE_FIELD

  bool operator==(const EnvVariables&) const = default;
};

// Package start-up: obtains the process logger (building it, which seeds
// the environment from ".env" and prints the logger's first lines) and keeps
// it for the loader. main calls it first, before anything else.
void Startup();

// Loads the settings on the first call (which may end the process with
// status 1 on any configuration fault) and returns the process-wide record.
// Later calls return the same record at once. Callers only read it.
const EnvVariables& GetEnv();

}  // namespace config
