#pragma once

// The driver's pieces beside main: the run of the three stages, the table
// of the fourteen test instances and the walk over it, and the dry run of
// each stage.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/process/signals.h"
#include "internal/platform/slog/slog.h"

namespace cleanup {

using platform::Result;
using platform::slog::Logger;

struct MetadataServer;  // stages.h

// One stage of a run, real or dry: the Valkey cache, the metadata database
// or the test instances.
using Stage = std::function<Result<>(const Logger& log, const config::EnvVariables& env)>;

// What a run does, in this order; main fills it from the command line.
// Every stage must be set.
struct Stages {
  Stage valkey;
  Stage metadataDb;
  Stage testInstances;
  std::string_view completion;  // logged at INFO after the last stage succeeded, unless empty
};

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
// Before the guard and after every stage, an interrupt
// that interruptSignal reports wins over anything else: ERROR "interrupted"
// with "signal" ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"), and nothing
// more is called. Returns the exit status: 0 after every stage succeeded, 1
// after the guard or a failure, InterruptStatus (130, 143, 129, 131) after
// an interrupt. It never ends the process itself.
int RunCleanup(const Logger& log, const config::EnvVariables& env, const Stages& stages,
               const InterruptSource& interruptSignal = platform::process::InterruptSignal);

struct Container {
  std::string_view label;
  std::string port;
};

// The fourteen test instances in their fixed order, each with the current
// value of its port setting (possibly empty).
std::vector<Container> testContainers(const config::EnvVariables& env);

// What is done to one instance: resetOnePostgresContainer or its dry run.
// With jobs > 1 it is called from several threads at once.
using InstanceStep = std::function<Result<>(const Logger& log, std::string_view host, std::string_view label,
                                            std::string_view port)>;

// Runs step on every instance of the table that has a port, in table
// order, on env.TestLocalhost. The first failure ends the walk with
// "PG <label> on <host>:<port>: <cause>"; later instances are not visited.
// With jobs > 1, up to jobs instances are visited at once, each on a
// thread of its own; each instance's lines are held until those before it
// in the table are written, so the output is that of the walk one by one.
// After a failure no instance is started; those running finish and their
// lines are written; the error is that of the first failed instance in
// table order.
Result<> walkTestPostgresContainers(const Logger& log, const config::EnvVariables& env, int jobs,
                                    const InstanceStep& step);

// The dry run of each stage: it connects as the real stage does, with the
// same failures, and logs one INFO line for each object the stage would
// remove, in the order it would act. It only reads: SCAN on Valkey,
// SELECT on PostgreSQL.

// Counts the keys of Valkey's database 0 with the clearing's SCAN loop.
// Failures read "clear cache: ...", as the real stage's do.
Result<> dryRunValkey(const Logger& log);

// Whether the metadata database exists, read from the maintenance
// database the real stage connects to; it learns the server's identity
// into learned, as the real stage does.
Result<> dryRunMetadataDb(const Logger& log, const config::EnvVariables& env, MetadataServer& learned);

// The slots (and whether a client holds each), databases and roles that
// resetOnePostgresContainer would drop, and the testdb it would create.
// On metadata's server it says, as the reset would, that the metadata
// database is kept: WARN "dry run: metadata DB is on this test PG
// container, kept" (db).
Result<> dryRunOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                    std::string_view port, const MetadataServer& metadata);

}  // namespace cleanup
