#pragma once

// The driver's pieces beside main: the table of the fourteen test
// instances and the walk over it, and the dry run of each stage.

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/slog/slog.h"

namespace cleanup {

using platform::Result;
using platform::slog::Logger;

struct Container {
  std::string_view label;
  std::string port;
};

// The fourteen test instances in their fixed order, each with the current
// value of its port setting (possibly empty).
std::vector<Container> testContainers(const config::EnvVariables& env);

// What is done to one instance: resetOnePostgresContainer or its dry run.
using InstanceStep = Result<> (*)(const Logger& log, std::string_view host, std::string_view label,
                                  std::string_view port);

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
                                    InstanceStep step);

// The dry run of each stage: it connects as the real stage does, with the
// same failures, and logs one INFO line for each object the stage would
// remove, in the order it would act. It only reads: SCAN on Valkey,
// SELECT on PostgreSQL.

// Counts the keys of Valkey's database 0 with the clearing's SCAN loop.
// Failures read "clear cache: ...", as the real stage's do.
Result<> dryRunValkey(const Logger& log);

// Whether the metadata database exists, read from the maintenance
// database the real stage connects to.
Result<> dryRunMetadataDb(const Logger& log, const config::EnvVariables& env);

// The slots (and whether a client holds each), databases and roles that
// resetOnePostgresContainer would drop, and the testdb it would create.
Result<> dryRunOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                    std::string_view port);

}  // namespace cleanup
