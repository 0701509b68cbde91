// cleanup_test_db returns the backend's test environment to a clean state:
// it empties the Valkey cache, drops and recreates the metadata database and
// resets each of the test PostgreSQL instances, in that order, stopping at
// the first failure with one ERROR line and exit status 1. With --dry-run
// it reads, from the same connections, what it would remove and logs it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/cleanup_test_db/command_line.h"
#include "cmd/cleanup_test_db/driver.h"
#include "cmd/cleanup_test_db/dry_run.h"
#include "cmd/cleanup_test_db/stages.h"
#include "cmd/cleanup_test_db/walk.h"
#include "internal/config/config.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/platform/process/exit.h"
#include "internal/platform/process/signals.h"
#include "internal/platform/process/standard_streams.h"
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
Stage instanceStage(int jobs, WalkMode mode, std::shared_ptr<const MetadataServer> metadata, OneInstance oneInstance) {
  return [=](const Logger& log, const config::EnvVariables& env) {
    return walkTestPostgresContainers(
        log, env, jobs,
        [&](const Logger& l, std::string_view host, std::string_view label, std::string_view port,
            ConnectionBudget& connections) { return oneInstance(l, host, label, port, *metadata, connections); },
        mode);
  };
}

// Writes text on standard output and closes it, so that a text that could
// not be written in full (a full device, a reader gone) is told: exit status
// 0 once all of it was written, else 1 after a line on standard error.
int printAndClose(std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  const int writeErrno = errno;
  const bool closed = std::fclose(stdout) == 0;
  if (written && closed) return 0;
  const int err = written ? errno : writeErrno;
  std::fprintf(stderr, "cleanup_test_db: cannot write to standard output: %s\n", std::strerror(err));
  return 1;
}

// The stages the command line asks for: the real ones or their dry run.
// The metadata stage learns its server, so that the instance stage keeps
// the metadata database where an instance is that server. The dry run
// visits every instance whatever failed, and counts what it found.
Stages chosenStages(const CommandLine& cl) {
  const int jobs = cl.jobs;
  auto metadata = std::make_shared<MetadataServer>();
  if (cl.dryRun) {
    auto totals = std::make_shared<DryRunTotals>();
    return {[totals](const Logger& log, const config::EnvVariables&) { return dryRunValkey(log, *totals); },
            [metadata](const Logger& log, const config::EnvVariables& env) {
              return dryRunMetadataDb(log, env, *metadata);
            },
            instanceStage(jobs, WalkMode::VisitAll, metadata,
                          [totals](const Logger& log, std::string_view host, std::string_view label,
                                   std::string_view port, const MetadataServer& learned, ConnectionBudget&) {
                            return dryRunOnePostgresContainer(log, host, label, port, learned, *totals);
                          }),
            [totals](const Logger& log) { logDryRunComplete(log, *totals); }, true};
  }
  return {[](const Logger& log, const config::EnvVariables&) { return resetValkey(log); },
          [metadata](const Logger& log, const config::EnvVariables& env) {
            return resetMetadataDb(log, env, *metadata);
          },
          instanceStage(jobs, WalkMode::StopAtFirstFailure, metadata, resetOnePostgresContainer), nullptr};
}

}  // namespace
}  // namespace cleanup

int main(int argc, char** argv) {
  using namespace cleanup;
  // Before anything opens a descriptor: one that landed on a closed
  // standard stream (a server connection as standard output) would receive
  // every line meant for that stream.
  if (auto r = platform::process::OpenClosedStandardStreams(); !r) {
    std::fprintf(stderr, "cleanup_test_db: %s\n", r.error().Text().c_str());
    return 1;
  }
  // Then, so that no signal meets the default handling.
  if (auto r = platform::process::InstallSignalHandling(); !r) {
    std::fprintf(stderr, "cleanup_test_db: %s\n", r.error().Text().c_str());
    return 1;
  }
  // The command line is settled before any start-up, so that asking for
  // help or giving a refused line never reads .env or touches a server.
  const CommandLine cl = parseCommandLine(argc, argv);
  switch (cl.request) {
    case Request::Help:
      return printAndClose(usageText());
    case Request::Version:
      return printAndClose(versionLine());
    case Request::Refused:
      std::fprintf(stderr, "%s\n%.*s\n", cl.refusal.c_str(), int(kTryHelp.size()), kTryHelp.data());
      return 2;
    case Request::Run:
      break;
  }
  platform::process::SetArgs(argc, argv);
  // Package start-up, in dependency order: the logger and the tools package
  // only set up once-initialisers of their own; the configuration package
  // builds the process logger now.
  config::Startup();

  const Logger& log = logger::GetLogger();
  const config::EnvVariables& env = config::GetEnv();
  platform::postgres::DropRedirectingEnvironment();

  Exit(runCleanup(log, env, chosenStages(cl)));
}
