// The run of the three stages, with its stops: the testing guard, the
// first failure, an interrupt.

#include "cmd/cleanup_test_db/driver.h"

namespace cleanup {

namespace {

// A safe point of the run: after an interrupt its line is the run's last,
// and the status tells which signal it was. 0 while there was none.
int interruptStatus(const Logger& log, const InterruptSource& interruptSignal) {
  const int sig = interruptSignal();
  if (sig == 0) return 0;
  log.Error("interrupted", {{"signal", platform::process::SignalName(sig)}});
  return platform::process::InterruptStatus(sig);
}

struct Step {
  const Stage* stage;
  std::string_view failure;  // the driver's ERROR message when it fails
};

}  // namespace

int RunCleanup(const Logger& log, const config::EnvVariables& env, const Stages& stages,
               const InterruptSource& interruptSignal) {
  if (int status = interruptStatus(log, interruptSignal)) return status;  // a signal during start-up
  if (!env.IsTesting) {
    log.Error("cleanup_test_db must run with IsTesting=true (binary name must contain 'test')");
    return 1;
  }
  const Step steps[] = {{&stages.valkey, "failed to reset Valkey"},
                        {&stages.metadataDb, "failed to reset metadata DB"},
                        {&stages.testInstances, "failed to reset test PG containers"}};
  for (const Step& step : steps) {
    Result<> r = (*step.stage)(log, env);
    // Every stage's end is a safe point: after an interrupt, the interrupt
    // is what the run reports, whatever the stage returned.
    if (int status = interruptStatus(log, interruptSignal)) return status;
    if (!r) {
      log.Error(step.failure, {{"error", r.error()}});
      return 1;
    }
  }
  if (!stages.completion.empty()) log.Info(stages.completion);
  return 0;
}

}  // namespace cleanup
