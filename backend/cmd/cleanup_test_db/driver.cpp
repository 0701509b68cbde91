// The run of the three stages, with its stops: the testing guard, the
// settings no stage could use, the first failure, an interrupt.

#include "cmd/cleanup_test_db/driver.h"

#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "cmd/cleanup_test_db/dry_run.h"
#include "cmd/cleanup_test_db/stages.h"
#include "cmd/cleanup_test_db/walk.h"

namespace cleanup {

using platform::Error;

namespace {

using platform::Fail;

// A safe point of the run: after an interrupt its line is the run's last,
// and the status tells which signal it was. 0 while there was none.
int interruptStatus(const Logger& log, const InterruptSource& interruptSignal) {
  const int sig = interruptSignal();
  if (sig == 0) return 0;
  log.Error("interrupted", {{"signal", platform::process::SignalName(sig)}});
  return platform::process::InterruptStatus(sig);
}

// What of a stage's settings can be checked without connecting anywhere.
using SettingsCheck = Result<> (*)(const Logger& log, const config::EnvVariables& env);

// The metadata stage's own parse of its connection string.
Result<> checkMetadataSettings(const Logger&, const config::EnvVariables& env) {
  if (auto dsn = metadataSystemDsn(env); !dsn) return Fail(dsn.error());
  return {};
}

// Every instance port the walk would visit, through the walk itself, so
// that a refused port reads exactly as it would when its turn came.
Result<> checkInstanceSettings(const Logger& log, const config::EnvVariables& env) {
  return walkTestPostgresContainers(log, env, 1,
                                    [](const Logger&, std::string_view, std::string_view, std::string_view port,
                                       ConnectionBudget&) { return checkInstancePort(port); });
}

struct Step {
  const Stage* stage;
  SettingsCheck check;       // run before the first stage; nullptr for none
  std::string_view failure;  // the driver's ERROR message when it fails
};

// f's outcome, with an exception escaping it taken as its failure: the run
// still ends with the stage's ERROR line and status 1, not with an abort.
// By the time the handler runs, the frames that held the memory are gone.
// threw tells the dry run which failures no stage has reported.
template <class F>
Result<> outcomeOf(F&& f, bool* threw = nullptr) {
  try {
    return f();
  } catch (...) {
    if (threw != nullptr) *threw = true;
    return Fail(currentExceptionError());
  }
}

// The dry run: every check and stage is called whatever failed before, and
// the first failure in that order ends it as it would end the real run.
int dryRun(const Logger& log, const config::EnvVariables& env, const Stages& stages, std::span<const Step> steps,
           const InterruptSource& interruptSignal) {
  const Step* firstStep = nullptr;
  std::optional<platform::Error> first;
  auto run = [&](const Step& step, const auto& f) {
    bool threw = false;
    Result<> r = outcomeOf(f, &threw);
    if (r) return;
    if (threw) log.Warn(kWouldFail, {{"error", r.error()}});
    if (!first) {
      firstStep = &step;
      first = r.error();
    }
  };
  for (const Step& step : steps) {
    if (step.check != nullptr) run(step, [&] { return step.check(log, env); });
  }
  for (const Step& step : steps) {
    run(step, [&] { return (*step.stage)(log, env); });
    if (int status = interruptStatus(log, interruptSignal)) return status;
  }
  if (first) {
    log.Error(firstStep->failure, {{"error", *first}});
    return 1;
  }
  if (stages.completion) stages.completion(log);
  return 0;
}

}  // namespace

Error currentExceptionError() {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return Error("out of memory");
    } catch (const std::exception& e) {
      return Error(e.what());
    } catch (...) {
      return Error("unknown exception");
    }
  } catch (...) {
    return Error("out of memory");  // even the text could not be made
  }
}

int runCleanup(const Logger& log, const config::EnvVariables& env, const Stages& stages,
               const InterruptSource& interruptSignal) {
  if (int status = interruptStatus(log, interruptSignal)) return status;  // a signal during start-up
  if (!env.IsTesting) {
    log.Error("cleanup_test_db must run with IsTesting=true (binary name must contain 'test')");
    return 1;
  }
  const Step steps[] = {{&stages.valkey, nullptr, "failed to reset Valkey"},
                        {&stages.metadataDb, checkMetadataSettings, "failed to reset metadata DB"},
                        {&stages.testInstances, checkInstanceSettings, "failed to reset test PG containers"}};
  if (stages.dryRun) return dryRun(log, env, stages, steps, interruptSignal);
  // Settings that no stage could use end the run before anything is
  // deleted, with the line their stage would have ended it with.
  for (const Step& step : steps) {
    if (step.check == nullptr) continue;
    if (Result<> r = outcomeOf([&] { return step.check(log, env); }); !r) {
      log.Error(step.failure, {{"error", r.error()}});
      return 1;
    }
  }
  for (const Step& step : steps) {
    Result<> r = outcomeOf([&] { return (*step.stage)(log, env); });
    // Every stage's end is a safe point: after an interrupt, the interrupt
    // is what the run reports, whatever the stage returned.
    if (int status = interruptStatus(log, interruptSignal)) return status;
    if (!r) {
      log.Error(step.failure, {{"error", r.error()}});
      return 1;
    }
  }
  if (stages.completion) stages.completion(log);
  return 0;
}

}  // namespace cleanup
