// cleanup_test_db returns the backend's test environment to a clean state:
// it empties the Valkey cache, drops and recreates the metadata database and
// resets the fourteen test PostgreSQL instances, in that order, stopping at
// the first failure with one ERROR line and exit status 1.

#include <cstdio>
#include <string_view>

#include "cmd/cleanup_test_db/stages.h"
#include "internal/config/config.h"
#include "internal/platform/process/exit.h"
#include "internal/platform/process/signals.h"
#include "internal/util/cache/cache.h"
#include "internal/util/logger/logger.h"

namespace cleanup {
namespace {

using platform::Error;
using platform::process::Exit;

struct Container {
  std::string_view label;
  std::string port;
};

Result<> resetValkey(const Logger& log) {
  log.Info("resetting Valkey");
  if (auto r = cache::ClearAllCache(); !r) return platform::Wrapf("clear cache", r.error());
  log.Info("Valkey reset complete");
  return {};
}

Result<> resetTestPostgresContainers(const Logger& log, const config::EnvVariables& env) {
  const Container containers[] = {
      {"logical-12", env.TestLogicalPostgres12Port},
      {"logical-13", env.TestLogicalPostgres13Port},
      {"logical-14", env.TestLogicalPostgres14Port},
      {"logical-15", env.TestLogicalPostgres15Port},
      {"logical-16", env.TestLogicalPostgres16Port},
      {"logical-17", env.TestLogicalPostgres17Port},
      {"logical-18", env.TestLogicalPostgres18Port},
      {"physical-17", env.TestPhysicalPostgres17Port},
      {"physical-18", env.TestPhysicalPostgres18Port},
      {"physical-17-no-summary", env.TestPhysicalPostgres17NoSummaryPort},
      {"physical-18-no-summary", env.TestPhysicalPostgres18NoSummaryPort},
      {"physical-17-tablespace", env.TestPhysicalPostgres17TablespacePort},
      {"physical-18-tablespace", env.TestPhysicalPostgres18TablespacePort},
      {"physical-17-restore-target", env.TestPhysicalPostgres17RestoreTargetPort},
  };
  for (const Container& c : containers) {
    if (c.port.empty()) continue;
    if (auto r = resetOnePostgresContainer(log, env.TestLocalhost, c.label, c.port); !r) {
      std::string context = "PG " + std::string(c.label) + " on " + env.TestLocalhost + ":" + c.port;
      return platform::Wrapf(context, r.error());
    }
  }
  return {};
}

// A safe point of the driver: after an interrupt its line is the run's
// last, and the status tells which signal it was.
void stopIfInterrupted(const Logger& log) {
  const int sig = platform::process::InterruptSignal();
  if (sig == 0) return;
  log.Error("interrupted", {{"signal", platform::process::SignalName(sig)}});
  Exit(platform::process::InterruptStatus(sig));
}

// A failed stage ends the run; when an interrupt cut it short, the
// interrupt is what the run reports.
[[noreturn]] void failStage(const Logger& log, std::string_view message, const Error& err) {
  stopIfInterrupted(log);
  log.Error(message, {{"error", err}});
  Exit(1);
}

constexpr const char* kUsage =
    "Usage: cleanup_test_db\n"
    "\n"
    "Returns the backend's test environment to a clean state. It DELETES DATA:\n"
    "  1. every key of database 0 of the Valkey cache (VALKEY_HOST, VALKEY_PORT);\n"
    "  2. the metadata database named by TEST_DATABASE_DSN, dropped and recreated;\n"
    "  3. on each of the fourteen test PostgreSQL instances (TEST_LOCALHOST and the\n"
    "     TEST_LOGICAL_POSTGRES_*_PORT / TEST_PHYSICAL_POSTGRES_*_PORT settings):\n"
    "     leftover replication slots, every database but postgres (then an empty\n"
    "     testdb), every role but postgres, testuser and the built-in roles.\n"
    "\n"
    "It refuses to run unless its command line contains \"test\" (its own name does).\n"
    "Settings come from environment variables, seeded from the \".env\" file in the\n"
    "parent of the backend source root (the first directory upward from the working\n"
    "directory that holds CMakePresets.json). Variables already set win over the file.\n"
    "Required: ENV_MODE, TEST_DATABASE_DSN, VALKEY_HOST, VALKEY_PORT, the fourteen\n"
    "PostgreSQL test ports, TEST_MINIO_PORT, TEST_MINIO_CONSOLE_PORT,\n"
    "TEST_AZURITE_BLOB_PORT, TEST_NAS_PORT; TEST_POSTGRES_PASSWORD is the password of\n"
    "testuser. See .env.example for every setting.\n"
    "\n"
    "Exit status: 0 when every stage succeeded, 1 after the first failure.\n";

bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

}  // namespace
}  // namespace cleanup

int main(int argc, char** argv) {
  using namespace cleanup;
  // First of all, so that no signal meets the default handling.
  platform::process::InstallSignalHandling();
  // Asking for help must never touch a server: answer before any start-up.
  if (wantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  platform::process::SetArgs(argc, argv);
  // Package start-up, in dependency order: the logger and the tools package
  // only set up once-initialisers of their own; the configuration package
  // builds the process logger now.
  config::Startup();

  const Logger& log = logger::GetLogger();
  const config::EnvVariables& env = config::GetEnv();

  stopIfInterrupted(log);  // a signal during start-up
  if (!env.IsTesting) {
    log.Error("cleanup_test_db must run with IsTesting=true (binary name must contain 'test')");
    Exit(1);
  }
  if (auto r = resetValkey(log); !r) failStage(log, "failed to reset Valkey", r.error());
  stopIfInterrupted(log);
  if (auto r = resetMetadataDb(log, env); !r) failStage(log, "failed to reset metadata DB", r.error());
  stopIfInterrupted(log);
  if (auto r = resetTestPostgresContainers(log, env); !r) {
    failStage(log, "failed to reset test PG containers", r.error());
  }
  stopIfInterrupted(log);
  Exit(0);
}
