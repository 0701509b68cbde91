// cleanup_test_db returns the backend's test environment to a clean state:
// it empties the Valkey cache, drops and recreates the metadata database and
// resets each of the test PostgreSQL instances, in that order, stopping at
// the first failure with one ERROR line and exit status 1. With --dry-run
// it reads, from the same connections, what it would remove and logs it.

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/cleanup_test_db/command_line.h"
#include "cmd/cleanup_test_db/driver.h"
#include "internal/config/config.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/platform/process/exit.h"
#include "internal/platform/process/signals.h"
#include "internal/platform/process/standard_streams.h"
#include "internal/util/logger/logger.h"

namespace cleanup {
namespace {

using platform::process::Exit;

// Writes text on standard output and closes it, so that a text that could
// not be written in full (a full device, a reader gone: the whole text is
// the command's answer) is kept as standard output's failure, which Exit
// reports.
void printAndClose(std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  const int writeErrno = errno;
  const bool closed = std::fclose(stdout) == 0;
  if (written && closed) return;
  const int err = written ? errno : writeErrno;
  platform::process::StdoutFailure().store(err != 0 ? err : EIO);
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
      printAndClose(usageText());
      Exit(0);
    case Request::Version:
      printAndClose(versionLine());
      Exit(0);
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

  RunState run;
  run.jobs = cl.jobs;
  run.dryRun = cl.dryRun;
  Exit(runCleanup(log, env, cleanupStages(), run));
}
