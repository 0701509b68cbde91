#pragma once

// The walk over the test instances: the table of the instances with their
// ports, and the visit of each, one after another or several servers at
// once. What is done to one instance is the caller's (stages.h, dry_run.h).

#include <functional>
#include <mutex>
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

// The connections to the test instances a walk may have open at once,
// --jobs in all, whatever instances they reach: each thread of the walk
// holds one for the instance it visits, and gives it back once it has no
// more servers to visit; the rest are lent to the steps for connections
// of their own beyond that one (the drops of an instance's databases).
// Safe to use from any thread.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(int size) : size_(size), free_(size) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // Whether the walk may ever lend one: more than one in all. False for
  // the walk one by one, whose step keeps to its one connection.
  bool Shared() const { return size_ > 1; }
  // Takes a free one; false when none is free now.
  bool TryTake();
  // Gives back one taken.
  void GiveBack();

 private:
  const int size_;
  std::mutex mu_;
  int free_;
};

// What is done to one instance: resetOnePostgresContainer or its dry run.
// With jobs > 1 it is called from several threads at once. connections is
// the walk's: the step's own connection is counted already, and any more
// it opens at once it takes from there and gives back once closed.
using InstanceStep = std::function<Result<>(const Logger& log, std::string_view host, std::string_view label,
                                            std::string_view port, ConnectionBudget& connections)>;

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
// table order, by one thread, each with its port as written. The steps
// share one ConnectionBudget of jobs connections. Each instance's lines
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

// The walk's error for an instance: "PG <label> on <host>:<port>: <cause>".
platform::Error instanceFailure(std::string_view label, std::string_view host, std::string_view port,
                                platform::Error cause);

}  // namespace cleanup
