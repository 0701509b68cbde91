// cleanup_test_db returns the backend's test environment to a clean state:
// it empties the Valkey cache, drops and recreates the metadata database and
// resets the fourteen test PostgreSQL instances, in that order, stopping at
// the first failure with one ERROR line and exit status 1. With --dry-run
// it reads, from the same connections, what it would remove and logs it.

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/cleanup_test_db/driver.h"
#include "cmd/cleanup_test_db/stages.h"
#include "internal/config/config.h"
#include "internal/platform/process/exit.h"
#include "internal/platform/process/signals.h"
#include "internal/platform/slog/format.h"
#include "internal/util/cache/cache.h"
#include "internal/util/logger/logger.h"

namespace cleanup {
namespace {

using platform::process::Exit;

Result<> resetValkey(const Logger& log) {
  log.Info("resetting Valkey");
  if (auto r = cache::ClearAllCache(); !r) return platform::Wrapf("clear cache", r.error());
  log.Info("Valkey reset complete");
  return {};
}

// Stage 3: oneInstance on every instance, knowing what stage 2 learned.
template <class OneInstance>
Stage instanceStage(int jobs, std::shared_ptr<const MetadataServer> metadata, OneInstance oneInstance) {
  return [=](const Logger& log, const config::EnvVariables& env) {
    return walkTestPostgresContainers(
        log, env, jobs,
        [&](const Logger& l, std::string_view host, std::string_view label, std::string_view port) {
          return oneInstance(l, host, label, port, *metadata);
        });
  };
}

constexpr const char* kUsage =
    "Usage: cleanup_test_db [-n | --dry-run] [--jobs N] [-h | --help]\n"
    "\n"
    "Returns the backend's test environment to a clean state. It DELETES DATA:\n"
    "  1. every key of database 0 of the Valkey cache (VALKEY_HOST, VALKEY_PORT);\n"
    "  2. the metadata database named by TEST_DATABASE_DSN, dropped and recreated;\n"
    "  3. on each of the fourteen test PostgreSQL instances (TEST_LOCALHOST and the\n"
    "     TEST_LOGICAL_POSTGRES_*_PORT / TEST_PHYSICAL_POSTGRES_*_PORT settings):\n"
    "     leftover replication slots, every database but postgres (then an empty\n"
    "     testdb), every role but postgres, testuser and the built-in roles.\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run  connect to every server as a real run would and log what it\n"
    "                 would delete, one line per object; nothing is changed\n"
    "  --jobs N       reset (or, with --dry-run, read) up to N test instances at\n"
    "                 once, each on its own connection; N from 1 to 14, default 1.\n"
    "                 Lines come out in table order, as one by one; after a\n"
    "                 failure no further instance is started\n"
    "  -h, --help     print this text and exit\n"
    "Any other argument is refused with exit status 2, before anything is read or\n"
    "contacted.\n"
    "\n"
    "It refuses to run unless its command line contains \"test\" (its own name does).\n"
    "Settings come from environment variables, seeded from the \".env\" file in the\n"
    "parent of the backend source root (the first directory upward from the working\n"
    "directory that holds CMakePresets.json), which must exist, even empty.\n"
    "Variables already set win over the file.\n"
    "Required: ENV_MODE, TEST_DATABASE_DSN, VALKEY_HOST, VALKEY_PORT, the fourteen\n"
    "PostgreSQL test ports, TEST_MINIO_PORT, TEST_MINIO_CONSOLE_PORT,\n"
    "TEST_AZURITE_BLOB_PORT, TEST_NAS_PORT; TEST_POSTGRES_PASSWORD is the password of\n"
    "testuser. See .env.example for every setting.\n"
    "DANGEROUS_EXTERNAL_DATABASE_DSN replaces the metadata database to drop, and\n"
    "DANGEROUS_VALKEY_HOST (with DANGEROUS_VALKEY_PORT, _USERNAME, _PASSWORD, _IS_SSL)\n"
    "the Valkey server to empty: they point the cleanup at servers outside the test\n"
    "environment.\n"
    "\n"
    "Exit status: 0 when every stage succeeded, 1 after the first failure, 2 for a\n"
    "refused command line, 130 or 143 after SIGINT or SIGTERM (the run stops after\n"
    "the statement in flight; a second signal ends it at once).\n";

constexpr int kMaxJobs = 14;

struct CommandLine {
  bool dryRun = false;
  int jobs = 1;
  std::string refusal;  // the one line that refuses the command line, if any
};

std::string quoted(std::string_view arg) {
  std::string out;
  platform::slog::AppendQuoted(out, arg);
  return out;
}

// Reads N of --jobs N; empty when it is a number from 1 to kMaxJobs.
std::string readJobs(const char* arg, int& jobs) {
  const std::string want = "cleanup_test_db: --jobs takes a number from 1 to " + std::to_string(kMaxJobs) + ", ";
  if (arg == nullptr) return want + "none given";
  std::string_view text(arg);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
  if (ec != std::errc() || end != text.data() + text.size() || jobs < 1 || jobs > kMaxJobs) {
    return want + "not " + quoted(text);
  }
  return {};
}

// The first argument that is not understood refuses the whole line.
CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc && cl.refusal.empty(); ++i) {
    std::string_view a(argv[i]);
    if (a == "-n" || a == "--dry-run") {
      cl.dryRun = true;
    } else if (a == "--jobs") {
      cl.refusal = readJobs(i + 1 < argc ? argv[++i] : nullptr, cl.jobs);
    } else {
      cl.refusal = "cleanup_test_db: unknown argument " + quoted(a);
    }
  }
  return cl;
}

// -h or --help anywhere wins, even beside an argument that is refused:
// either way nothing is touched.
bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

// The stages the command line asks for: the real ones or their dry run.
// The metadata stage learns its server, so that the instance stage keeps
// the metadata database where an instance is that server.
Stages chosenStages(const CommandLine& cl) {
  const int jobs = cl.jobs;
  auto metadata = std::make_shared<MetadataServer>();
  if (cl.dryRun) {
    return {[](const Logger& log, const config::EnvVariables&) { return dryRunValkey(log); },
            [metadata](const Logger& log, const config::EnvVariables& env) {
              return dryRunMetadataDb(log, env, *metadata);
            },
            instanceStage(jobs, metadata, dryRunOnePostgresContainer), "dry run complete: nothing was changed"};
  }
  return {[](const Logger& log, const config::EnvVariables&) { return resetValkey(log); },
          [metadata](const Logger& log, const config::EnvVariables& env) {
            return resetMetadataDb(log, env, *metadata);
          },
          instanceStage(jobs, metadata, resetOnePostgresContainer), ""};
}

}  // namespace
}  // namespace cleanup

int main(int argc, char** argv) {
  using namespace cleanup;
  // First of all, so that no signal meets the default handling.
  platform::process::InstallSignalHandling();
  // The command line is settled before any start-up, so that asking for
  // help or giving a refused line never reads .env or touches a server.
  if (wantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const CommandLine cl = parseCommandLine(argc, argv);
  if (!cl.refusal.empty()) {
    std::fprintf(stderr, "%s\n%s", cl.refusal.c_str(), kUsage);
    return 2;
  }
  platform::process::SetArgs(argc, argv);
  // Package start-up, in dependency order: the logger and the tools package
  // only set up once-initialisers of their own; the configuration package
  // builds the process logger now.
  config::Startup();

  const Logger& log = logger::GetLogger();
  const config::EnvVariables& env = config::GetEnv();

  Exit(RunCleanup(log, env, chosenStages(cl)));
}
