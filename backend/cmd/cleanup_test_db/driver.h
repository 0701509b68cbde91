#pragma once

// The run: what a stage is, and the run of the stages in their order with
// its stops (the testing guard, the settings no stage could use, the first
// failure, an interrupt). One header per concept in this folder:
// command_line.h the command line, driver.h the run, walk.h the walk over
// the test instances, stages.h the real stages and their pieces, dry_run.h
// the dry run of each stage and its checks. What the run needs of every
// stage lives here; what one stage does, in the stage's own header.

#include <functional>
#include <span>
#include <string_view>

#include "cmd/cleanup_test_db/dry_run.h"
#include "cmd/cleanup_test_db/stages.h"
#include "internal/config/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/process/signals.h"
#include "internal/platform/slog/slog.h"

namespace cleanup {

using platform::Result;
using platform::slog::Logger;

// What the stages of one run share, made by the entry for that run.
struct RunState {
  int jobs = 1;             // --jobs: how many servers the instance stage visits at once
  bool dryRun = false;      // each row's dry stage runs instead of its real one
  MetadataServer metadata;  // learned by the metadata stage, read by the instance stage
  DryRunTotals totals;      // what a dry run found, for its completion line
};

// One stage of a run, real or dry.
using Stage = std::function<Result<>(const Logger& log, const config::EnvVariables& env, RunState& run)>;

// What of a stage's settings can be checked without connecting anywhere.
using SettingsCheck = Result<> (*)(const Logger& log, const config::EnvVariables& env);

// One stage as the run knows it. A dry stage logs every problem it finds
// itself, as WARN kWouldFail (dry_run.h), and returns the first one; the
// dry run goes on past it.
struct StageRow {
  std::string_view name;     // what is reset, as the tests call the stage
  SettingsCheck check;       // run before the first stage; nullptr for none
  Stage real;
  Stage dry;
  std::string_view failure;  // the ERROR message when the stage fails
};

// The command's stages, in the order a run calls them (stage_table.cpp).
std::span<const StageRow> cleanupStages();

// Called after the last stage of a run succeeded: the dry run's
// "dry run complete" line; nothing for a real run.
using Completion = std::function<void(const Logger& log, const RunState& run)>;
void logCompletion(const Logger& log, const RunState& run);

// The error of the exception being handled: "out of memory" for
// std::bad_alloc, else its text. Call it only from a catch block.
platform::Error currentExceptionError();

// The first interrupting signal received, or 0 while none was.
using InterruptSource = std::function<int()>;

// The run after start-up, on the caller's thread. Without env.IsTesting it
// logs ERROR "cleanup_test_db must run with IsTesting=true (binary name
// must contain 'test')" and calls no stage. Then, before any stage and
// without connecting, it runs every row's settings check (the metadata
// stage's parse of TEST_DATABASE_DSN, every instance port the walk would
// visit); the first fault ends the run with its row's ERROR line. Then it
// calls the stages in table order; the first that fails ends the run with
// one ERROR line, its row's failure, with "error" holding its error, and
// no later stage is called. An exception escaping a stage (or a check) is
// that stage's failure, its error "out of memory" for std::bad_alloc,
// else the exception's text.
//
// With run.dryRun, each row's dry stage is called instead, and the run
// goes on past a failure: the settings checks log nothing (each stage
// meets its refused setting at its turn and reports it), a failed stage is
// followed by the next one, and an exception escaping a stage or a check
// is reported by one WARN kWouldFail of its own. After the last stage, the
// first failure in the real run's order (the settings checks', then the
// stages' in turn) ends the run with the ERROR line the real run would
// have ended with, status 1.
//
// After every stage succeeded, completion is called. Before the guard and
// after every stage, an interrupt that interruptSignal reports wins over
// anything else: ERROR "interrupted" with "signal" ("SIGINT", "SIGTERM",
// "SIGHUP", "SIGQUIT"), and nothing more is called. Returns the exit
// status: 0 after every stage succeeded, 1 after the guard or a failure,
// InterruptStatus (130, 143, 129, 131) after an interrupt. It never ends
// the process itself.
int runCleanup(const Logger& log, const config::EnvVariables& env, std::span<const StageRow> stages, RunState& run,
               const Completion& completion = logCompletion,
               const InterruptSource& interruptSignal = platform::process::InterruptSignal);

}  // namespace cleanup
