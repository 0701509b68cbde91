#pragma once

// The walk over the test instances: the table of the instances with their
// ports, and the visit of each, one after another or several servers at
// once. What is done to one instance is the caller's (stages.h, dry_run.h).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cleanup_test_db/driver.h"
#include "internal/config/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/process/signals.h"
#include "internal/platform/slog/slog.h"

namespace cleanup {

struct Container {
  std::string_view label;
  std::string port;
};

// The test instances of config::kTestInstances in their fixed order, each with the current
// value of its port setting (possibly empty).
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
// of its own; instances that name one server (the same port number,
// whatever its text: "05432" is 5432) are visited one after another, in
// table order, by one thread, each with its port as written. Each
// instance's lines are held until those before it in the table are
// written, so the output is that of the walk one by one. Instances running at a failure finish
// and their lines are written; with StopAtFirstFailure, each failed
// instance but the first in table order is followed by WARN "test PG
// container reset failed" with "error" (and its "pg_label" and "port").
// After an interrupt the lines of every instance done are written at once,
// in table order, and those still running are written as they end, with
// no WARN; the walk returns once none is left running.
Result<> walkTestPostgresContainers(const Logger& log, const config::EnvVariables& env, int jobs,
                                    const InstanceStep& step, WalkMode mode = WalkMode::StopAtFirstFailure,
                                    const InterruptSource& interruptSignal = platform::process::InterruptSignal);

// The walk's error for an instance: "PG <label> on <host>:<port>: <cause>".
platform::Error instanceFailure(std::string_view label, std::string_view host, std::string_view port,
                                platform::Error cause);

}  // namespace cleanup
