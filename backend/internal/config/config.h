#pragma once

#include <cstdint>
#include <string>

#include "internal/util/env/enums.h"

namespace config {

// Every setting of the backend, in declared order. The environment key of
// each field stands beside it; fields without a key are set by the loader.
struct EnvVariables {
  bool IsTesting = false;  // no key: set by the loader
  env_utils::EnvMode EnvMode;  // ENV_MODE
  std::string DatabaseDsn;  // DATABASE_DSN
  std::string TestDatabaseDsn;  // TEST_DATABASE_DSN
  std::string ValkeyHost;  // VALKEY_HOST
  std::string ValkeyPort;  // VALKEY_PORT
  std::string ValkeyUsername;  // VALKEY_USERNAME
  std::string ValkeyPassword;  // VALKEY_PASSWORD
  bool ValkeyIsSsl = false;  // VALKEY_IS_SSL
  bool IsCloud = false;  // IS_CLOUD
  std::string TestLocalhost;  // TEST_LOCALHOST
  bool ShowDbInstallationVerificationLogs = false;  // SHOW_DB_INSTALLATION_VERIFICATION_LOGS
  bool IsManyNodesMode = false;  // IS_MANY_NODES_MODE
  bool IsPrimaryNode = false;  // IS_PRIMARY_NODE
  bool IsProcessingNode = false;  // IS_PROCESSING_NODE
  int64_t NodeNetworkThroughputMBs = 0;  // NODE_NETWORK_THROUGHPUT_MBPS
  std::string DataFolder;  // no key: set by the loader
  std::string TempFolder;  // no key: set by the loader
  std::string SecretKeyPath;  // no key: set by the loader
  std::string TelemetryInstancePath;  // no key: set by the loader
  bool IsDisableAnonymousTelemetry = false;  // IS_DISABLE_ANONYMOUS_TELEMETRY
  std::string TestLogicalPostgres12Port;  // TEST_LOGICAL_POSTGRES_12_PORT
  std::string TestLogicalPostgres13Port;  // TEST_LOGICAL_POSTGRES_13_PORT
  std::string TestLogicalPostgres14Port;  // TEST_LOGICAL_POSTGRES_14_PORT
  std::string TestLogicalPostgres15Port;  // TEST_LOGICAL_POSTGRES_15_PORT
  std::string TestLogicalPostgres16Port;  // TEST_LOGICAL_POSTGRES_16_PORT
  std::string TestLogicalPostgres17Port;  // TEST_LOGICAL_POSTGRES_17_PORT
  std::string TestLogicalPostgres18Port;  // TEST_LOGICAL_POSTGRES_18_PORT
  std::string TestPhysicalPostgres17Port;  // TEST_PHYSICAL_POSTGRES_17_PORT
  std::string TestPhysicalPostgres18Port;  // TEST_PHYSICAL_POSTGRES_18_PORT
  std::string TestPhysicalPostgres17NoSummaryPort;  // TEST_PHYSICAL_POSTGRES_17_NO_SUMMARY_PORT
  std::string TestPhysicalPostgres18NoSummaryPort;  // TEST_PHYSICAL_POSTGRES_18_NO_SUMMARY_PORT
  std::string TestPhysicalPostgres17TablespacePort;  // TEST_PHYSICAL_POSTGRES_17_TABLESPACE_PORT
  std::string TestPhysicalPostgres18TablespacePort;  // TEST_PHYSICAL_POSTGRES_18_TABLESPACE_PORT
  std::string TestPhysicalPostgres17RestoreTargetPort;  // TEST_PHYSICAL_POSTGRES_17_RESTORE_TARGET_PORT
  std::string TestMinioPort;  // TEST_MINIO_PORT
  std::string TestMinioConsolePort;  // TEST_MINIO_CONSOLE_PORT
  std::string TestAzuriteBlobPort;  // TEST_AZURITE_BLOB_PORT
  std::string TestNASPort;  // TEST_NAS_PORT
  std::string TestFTPPort;  // TEST_FTP_PORT
  std::string TestSFTPPort;  // TEST_SFTP_PORT
  std::string TestLogicalMysql57Port;  // TEST_LOGICAL_MYSQL_57_PORT
  std::string TestLogicalMysql80Port;  // TEST_LOGICAL_MYSQL_80_PORT
  std::string TestLogicalMysql84Port;  // TEST_LOGICAL_MYSQL_84_PORT
  std::string TestLogicalMysql90Port;  // TEST_LOGICAL_MYSQL_90_PORT
  std::string TestLogicalMariadb55Port;  // TEST_LOGICAL_MARIADB_55_PORT
  std::string TestLogicalMariadb101Port;  // TEST_LOGICAL_MARIADB_101_PORT
  std::string TestLogicalMariadb102Port;  // TEST_LOGICAL_MARIADB_102_PORT
  std::string TestLogicalMariadb103Port;  // TEST_LOGICAL_MARIADB_103_PORT
  std::string TestLogicalMariadb104Port;  // TEST_LOGICAL_MARIADB_104_PORT
  std::string TestLogicalMariadb105Port;  // TEST_LOGICAL_MARIADB_105_PORT
  std::string TestLogicalMariadb106Port;  // TEST_LOGICAL_MARIADB_106_PORT
  std::string TestLogicalMariadb1011Port;  // TEST_LOGICAL_MARIADB_1011_PORT
  std::string TestLogicalMariadb114Port;  // TEST_LOGICAL_MARIADB_114_PORT
  std::string TestLogicalMariadb118Port;  // TEST_LOGICAL_MARIADB_118_PORT
  std::string TestLogicalMariadb120Port;  // TEST_LOGICAL_MARIADB_120_PORT
  std::string TestLogicalMongodb40Port;  // TEST_LOGICAL_MONGODB_40_PORT
  std::string TestLogicalMongodb42Port;  // TEST_LOGICAL_MONGODB_42_PORT
  std::string TestLogicalMongodb44Port;  // TEST_LOGICAL_MONGODB_44_PORT
  std::string TestLogicalMongodb50Port;  // TEST_LOGICAL_MONGODB_50_PORT
  std::string TestLogicalMongodb60Port;  // TEST_LOGICAL_MONGODB_60_PORT
  std::string TestLogicalMongodb70Port;  // TEST_LOGICAL_MONGODB_70_PORT
  std::string TestLogicalMongodb82Port;  // TEST_LOGICAL_MONGODB_82_PORT
  std::string TestLogicalPostgresSslPort;  // TEST_LOGICAL_POSTGRES_SSL_PORT
  std::string TestLogicalPostgresMtlsPort;  // TEST_LOGICAL_POSTGRES_MTLS_PORT
  std::string TestLogicalMariadbSslPort;  // TEST_LOGICAL_MARIADB_SSL_PORT
  std::string TestLogicalMysqlSslPort;  // TEST_LOGICAL_MYSQL_SSL_PORT
  std::string TestLogicalMongodbSslPort;  // TEST_LOGICAL_MONGODB_SSL_PORT
  std::string GitHubClientID;  // GITHUB_CLIENT_ID
  std::string GitHubClientSecret;  // GITHUB_CLIENT_SECRET
  std::string GoogleClientID;  // GOOGLE_CLIENT_ID
  std::string GoogleClientSecret;  // GOOGLE_CLIENT_SECRET
  std::string CloudflareTurnstileSecretKey;  // CLOUDFLARE_TURNSTILE_SECRET_KEY
  std::string CloudflareTurnstileSiteKey;  // CLOUDFLARE_TURNSTILE_SITE_KEY
  std::string SMTPHost;  // SMTP_HOST
  int64_t SMTPPort = 0;  // SMTP_PORT
  std::string SMTPUser;  // SMTP_USER
  std::string SMTPPassword;  // SMTP_PASSWORD
  std::string SMTPFrom;  // SMTP_FROM
  std::string DumpvaultURL;  // DUMPVAULT_URL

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
