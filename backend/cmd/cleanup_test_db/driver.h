#pragma once

// The run: what a stage is, and the run of the stages in their order with
// its stops (the testing guard, the settings no stage could use, the first
// failure, an interrupt). One header per concept in this folder:
// command_line.h the command line, driver.h the run, walk.h the walk over
// the test instances, stages.h the real stages and their pieces, dry_run.h
// the dry run of each stage and its checks. What the run needs of every
// stage lives here; what one stage does, in the stage's own header.

#include <functional>

#include "internal/config/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/process/signals.h"
#include "internal/platform/slog/slog.h"

namespace cleanup {

using platform::Result;
using platform::slog::Logger;

// One stage of a run, real or dry: the Valkey cache, the metadata database
// or the test instances.
using Stage = std::function<Result<>(const Logger& log, const config::EnvVariables& env)>;

// What a run does, in this order; main fills it from the command line.
// Every stage must be set.
struct Stages {
  Stage valkey;
  Stage metadataDb;
  Stage testInstances;
  std::function<void(const Logger& log)> completion;  // called after the last stage succeeded, unless empty
  // A dry run's stages: each logs every problem it finds itself, as WARN
  // kWouldFail (dry_run.h), and returns the first one; the run goes on past it.
  bool dryRun = false;
};

// The error of the exception being handled: "out of memory" for
// std::bad_alloc, else its text. Call it only from a catch block.
platform::Error currentExceptionError();

// The first interrupting signal received, or 0 while none was.
using InterruptSource = std::function<int()>;

// The run after start-up, on the caller's thread. Without env.IsTesting it
// logs ERROR "cleanup_test_db must run with IsTesting=true (binary name
// must contain 'test')" and calls no stage. Then, before any stage and
// without connecting, it checks the settings the stages could never use:
// TEST_DATABASE_DSN must pass the metadata stage's parse (metadataSystemDsn)
// and every instance port the walk would visit checkInstancePort; the
// first fault ends the run with the ERROR line its stage would have
// written. Then it calls the stages one after another; the first that
// fails ends the run with one ERROR line, "failed to reset Valkey",
// "failed to reset metadata DB" or "failed to reset test PG containers",
// with "error" holding its error, and no later stage is called. An
// exception escaping a stage (or a check) is that stage's failure, its
// error "out of memory" for std::bad_alloc, else the exception's text.
//
// With stages.dryRun, the run goes on past a failure: the settings checks
// log nothing (each stage meets its refused setting at its turn and
// reports it), a failed stage is followed by the next one, and an
// exception escaping a stage or a check is reported by one WARN kWouldFail
// of its own. After the last stage, the first failure in the real run's
// order (the settings checks', then the stages' in turn) ends the run with
// the ERROR line the real run would have ended with, status 1; without
// one, the completion is called.
// Before the guard and after every stage, an interrupt
// that interruptSignal reports wins over anything else: ERROR "interrupted"
// with "signal" ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"), and nothing
// more is called. Returns the exit status: 0 after every stage succeeded, 1
// after the guard or a failure, InterruptStatus (130, 143, 129, 131) after
// an interrupt. It never ends the process itself.
int runCleanup(const Logger& log, const config::EnvVariables& env, const Stages& stages,
               const InterruptSource& interruptSignal = platform::process::InterruptSignal);

}  // namespace cleanup
