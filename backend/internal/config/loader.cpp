#include "internal/config/loader.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/env_reader.h"
#include "internal/config/instances.h"
#include "internal/config/paths.h"
#include "internal/platform/dotenv/dotenv.h"
#include "internal/platform/dotenv/environment.h"
#include "internal/platform/fs/source_tree.h"
#include "internal/platform/process/exit.h"
#include "internal/util/tools/common.h"

namespace config {

namespace {

using platform::slog::Attr;

[[noreturn]] void fail(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  log.Error(message, attrs);
  platform::process::Exit(1);
}

// The value of a variable that is set; empty variables were removed before
// any lookup that uses this, so present means non-empty.
const char* lookup(const char* name) { return std::getenv(name); }

// Unset, the verification logs are shown; the reader leaves an absent
// variable's field false, so the loader asks the environment itself.
constexpr const char* kShowVerificationLogsKey = SettingKey(&EnvVariables::ShowDbInstallationVerificationLogs);

SourcePaths locate() {
  platform::fs::LocatedSourceTree located = platform::fs::LocateSourceTree();
  if (located.cwdError) log.Warn("could not get current working directory", {{"error", *located.cwdError}});
  return sourcePaths(located.tree);
}

void applyDotenv(const std::string& envPath) {
  log.Info("Trying to load .env", {{"path", envPath}});
  if (auto r = platform::dotenv::Load(envPath); !r) {
    fail("Error loading .env file from repo root", {{"path", envPath}, {"error", r.error()}});
  }
  log.Info("Successfully loaded .env", {{"path", envPath}});
}

bool testingFromArgs() {
  for (const std::string& arg : platform::process::Args()) {
    if (arg.find("test") != std::string::npos) return true;
  }
  return false;
}

// The connection string of the metadata database; override values are
// taken as they stand and never logged.
void chooseDatabase(EnvVariables& env) {
  env.IsTesting = testingFromArgs();
  if (env.IsTesting) {
    if (env.TestDatabaseDsn.empty()) fail("TEST_DATABASE_DSN is empty");
    env.DatabaseDsn = env.TestDatabaseDsn;
  }
  if (const char* external = lookup("DANGEROUS_EXTERNAL_DATABASE_DSN")) {
    log.Warn("Using DANGEROUS_EXTERNAL_DATABASE_DSN - connecting to external database instead of internal PostgreSQL");
    env.DatabaseDsn = external;
  }
  if (env.DatabaseDsn.empty()) fail("DATABASE_DSN is empty");
}

void checkEnvMode(const EnvVariables& env) {
  if (env.EnvMode.empty()) fail("ENV_MODE is empty");
  if (env.EnvMode != "development" && env.EnvMode != "production") {
    fail("ENV_MODE is invalid", {{"mode", env.EnvMode}});
  }
  log.Info("ENV_MODE loaded", {{"mode", env.EnvMode}});
}

void applyDefaults(EnvVariables& env) {
  if (env.NodeNetworkThroughputMBs == 0) env.NodeNetworkThroughputMBs = 125;
  if (!env.IsManyNodesMode) {
    env.IsPrimaryNode = true;
    env.IsProcessingNode = true;
  }
  if (env.TestLocalhost.empty()) env.TestLocalhost = "localhost";
}

void chooseValkey(EnvVariables& env) {
  if (env.ValkeyHost.empty()) fail("VALKEY_HOST is empty");
  if (env.ValkeyPort.empty()) fail("VALKEY_PORT is empty");
  const char* host = lookup("DANGEROUS_VALKEY_HOST");
  if (host == nullptr) return;
  log.Warn("Using DANGEROUS_VALKEY_* variables - connecting to external Valkey instead of internal instance");
  env.ValkeyHost = host;
  if (const char* port = lookup("DANGEROUS_VALKEY_PORT")) env.ValkeyPort = port;
  if (const char* user = lookup("DANGEROUS_VALKEY_USERNAME")) env.ValkeyUsername = user;
  if (const char* password = lookup("DANGEROUS_VALKEY_PASSWORD")) env.ValkeyPassword = password;
  // Unlike VALKEY_IS_SSL, only the exact text "true" switches TLS on here.
  if (const char* ssl = lookup("DANGEROUS_VALKEY_IS_SSL")) env.ValkeyIsSsl = std::string_view(ssl) == "true";
}

void derivePaths(EnvVariables& env, const SourcePaths& paths) {
  env.DataFolder = paths.dataFolder;
  env.TempFolder = paths.tempFolder;
  env.SecretKeyPath = paths.secretKeyPath;
  env.TelemetryInstancePath = paths.telemetryInstancePath;
}

// A port a testing run requires besides those of the test instances, with
// its key as the settings list gives it.
struct RequiredPort {
  std::string EnvVariables::*field;
  const char* key;
};

constexpr RequiredPort requiredPort(std::string EnvVariables::*field) { return {field, SettingKey(field)}; }

constexpr RequiredPort kRequiredServicePorts[] = {
    requiredPort(&EnvVariables::TestMinioPort),
    requiredPort(&EnvVariables::TestMinioConsolePort),
    requiredPort(&EnvVariables::TestAzuriteBlobPort),
    requiredPort(&EnvVariables::TestNASPort),
};

void checkTestPorts(const EnvVariables& env) {
  if (!env.IsTesting) return;
  for (const TestInstance& instance : kTestInstances) {
    if ((env.*instance.portField).empty()) fail(std::string(instance.portKey) + " is empty");
  }
  for (const RequiredPort& port : kRequiredServicePorts) {
    if ((env.*port.field).empty()) fail(std::string(port.key) + " is empty");
  }
}

}  // namespace

// The writer threads of the logger already run: the removal goes to a new
// environment array, so a thread reading the environment meanwhile sees
// the old one or the new one, whole.
void unsetEmptyEnvVars() { platform::dotenv::UnsetEmpty(); }

void loadEnvVariables() {
  if (!log) log = logger::GetLogger();
  const SourcePaths paths = locate();
  applyDotenv(paths.envPath);
  unsetEmptyEnvVars();
  if (auto r = readEnvVariables(env); !r) fail("Configuration could not be loaded", {{"error", r.error()}});
  if (!env.SMTPHost.empty() && env.SMTPPort < 1) {
    fail("SMTP_PORT must be a positive integer when SMTP_HOST is set", {{"value", env.SMTPPort}});
  }
  if (lookup(kShowVerificationLogsKey) == nullptr) env.ShowDbInstallationVerificationLogs = true;
  chooseDatabase(env);
  checkEnvMode(env);
  tools::LogAndExitIfClientToolsBroken(log, env.ShowDbInstallationVerificationLogs);
  applyDefaults(env);
  chooseValkey(env);
  derivePaths(env, paths);
  checkTestPorts(env);
  log.Info("Environment variables loaded successfully!");
}

}  // namespace config
