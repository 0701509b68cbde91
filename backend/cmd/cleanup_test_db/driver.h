#pragma once

// The driver's pieces beside main: the run of the three stages, the table
// of the test instances and the walk over it, and the dry run of
// each stage.

#include <atomic>
#include <cstdint>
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
  std::function<void(const Logger& log)> completion;  // called after the last stage succeeded, unless empty
  // A dry run's stages: each logs every problem it finds itself, as WARN
  // kWouldFail, and returns the first one; the run goes on past it.
  bool dryRun = false;
};

// The message of a dry run's line for each problem that would stop the
// real run, with "error" holding what the real run would stop with.
inline constexpr std::string_view kWouldFail = "dry run: would fail";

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
int RunCleanup(const Logger& log, const config::EnvVariables& env, const Stages& stages,
               const InterruptSource& interruptSignal = platform::process::InterruptSignal);

struct Container {
  std::string_view label;
  std::string port;
};

// The test instances of config::kTestInstances in their fixed order, each
// with the current value of its port setting (possibly empty).
std::vector<Container> testContainers(const config::EnvVariables& env);

// What is done to one instance: resetOnePostgresContainer or its dry run.
// With jobs > 1 it is called from several threads at once.
using InstanceStep = std::function<Result<>(const Logger& log, std::string_view host, std::string_view label,
                                            std::string_view port)>;

// How a walk meets a failed instance.
enum class WalkMode {
  StopAtFirstFailure,  // no instance is started after it (the real run)
  VisitAll,            // every instance is visited all the same
};

// Runs step on every instance of the table that has a port, in table
// order, on env.TestLocalhost. An instance fails when step fails or throws
// (std::bad_alloc reads "out of memory"); the walk returns the first
// failure in table order, "PG <label> on <host>:<port>: <cause>". After an
// interrupt that interruptSignal reports, no instance is started; a walk
// cut short so without a failure returns "interrupted".
//
// With jobs > 1, up to jobs servers are visited at once, each on a thread
// of its own; instances that name one server (the same port) are visited
// one after another, in table order, by one thread. Each instance's lines
// are held until those before it in the table are written, so the output
// is that of the walk one by one. Instances running at a failure finish
// and their lines are written; with StopAtFirstFailure, each failed
// instance but the first in table order is followed by WARN "test PG
// container reset failed" with "error" (and its "pg_label" and "port").
// After an interrupt the lines of every instance done are written at once,
// in table order, and those still running are written as they end, with
// no WARN; the walk returns once none is left running.
Result<> walkTestPostgresContainers(const Logger& log, const config::EnvVariables& env, int jobs,
                                    const InstanceStep& step, WalkMode mode = WalkMode::StopAtFirstFailure,
                                    const InterruptSource& interruptSignal = platform::process::InterruptSignal);

// The dry run of each stage: it connects as the real stage does, with the
// same failures, and logs one INFO line for each object the stage would
// remove, in the order it would act. It only reads: SCAN on Valkey,
// SELECT on PostgreSQL. Each problem that would stop the real stage is
// logged as one WARN kWouldFail, "error" holding the error the real run
// would stop with there; the stage goes on where it still can and returns
// the first problem.

// How many objects a dry run found that the real run would remove. The
// instance dry runs add to it from the walk's threads at once.
struct DryRunTotals {
  std::atomic<uint64_t> keys{0};       // the Valkey line's count
  std::atomic<uint64_t> databases{0};  // "would drop database" lines
  std::atomic<uint64_t> roles{0};      // "would drop role" lines
  std::atomic<uint64_t> slots{0};      // "would drop replication slot" lines
};

// Logs INFO "dry run complete: nothing was changed" with the totals
// ("keys", "databases", "roles", "slots").
void logDryRunComplete(const Logger& log, const DryRunTotals& totals);

// Counts the keys of Valkey's database 0 with the clearing's SCAN loop.
// Failures read "clear cache: ...", as the real stage's do.
Result<> dryRunValkey(const Logger& log, DryRunTotals& totals);

// Whether the metadata database exists, read from the maintenance
// database the real stage connects to, then what checkMetadataDb finds;
// it learns the server's identity into learned, as the real stage does.
Result<> dryRunMetadataDb(const Logger& log, const config::EnvVariables& env, MetadataServer& learned);

// The slots that resetOnePostgresContainer would remove (whether a client
// holds each, and the database of a logical one), the databases and roles
// it would drop, and the testdb it would create; then what
// checkTestInstance finds. Its problems' errors read as the walk's:
// "PG <label> on <host>:<port>: ...". On metadata's server it says, as the
// reset would, that the metadata database and its owner role are kept:
// WARN "dry run: metadata DB is on this test PG container, kept" (db) and
// "dry run: metadata DB owner role is on this test PG container, kept"
// (role); a kept metadata database named "testdb" is a problem of the
// testdb create. An exception is reported as a problem too.
Result<> dryRunOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                    std::string_view port, const MetadataServer& metadata, DryRunTotals& totals);

// The walk's error for an instance: "PG <label> on <host>:<port>: <cause>".
platform::Error instanceFailure(std::string_view label, std::string_view host, std::string_view port,
                                platform::Error cause);

}  // namespace cleanup
