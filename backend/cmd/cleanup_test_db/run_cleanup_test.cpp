// The run of the three stages in process, with scripted stages: which
// ERROR line ends it, which stage is never called, and how an interrupt
// wins over a stage's outcome.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <string>
#include <vector>

#include "cmd/cleanup_test_db/driver.h"
#include "cmd/cleanup_test_db/stage_test_support.h"

namespace cleanup {
namespace {

using testing::CapturedLog;

// What a scripted stage does once called.
enum class Script {
  Succeeds,
  Fails,              // with the error "<stage> down"
  SigintThenFails,    // a SIGINT arrives, then it fails with "interrupted"
  SigtermThenSucceeds,
};

struct RunCase {
  const char* name;
  std::array<Script, 3> scripts;  // Valkey, metadata database, test instances
  std::vector<std::string> lines;  // every line of the run, without its time
  int status;
  bool testing = true;
  int signalAtStart = 0;  // a signal that arrived during start-up
  std::string_view completion = "";
};

constexpr Script kOk = Script::Succeeds;
constexpr Script kFail = Script::Fails;
const std::string kValkey = "level=INFO msg=\"valkey stage\"";
const std::string kMetadata = "level=INFO msg=\"metadata stage\"";
const std::string kInstances = "level=INFO msg=\"instances stage\"";
const std::string kSigint = "level=ERROR msg=interrupted signal=SIGINT";
const std::string kSigterm = "level=ERROR msg=interrupted signal=SIGTERM";
const std::string kGuard =
    "level=ERROR msg=\"cleanup_test_db must run with IsTesting=true (binary name must contain 'test')\"";
constexpr std::string_view kDryRunDone = "dry run complete: nothing was changed";

const RunCase kRunCases[] = {
    {"every stage succeeds", {kOk, kOk, kOk}, {kValkey, kMetadata, kInstances}, 0},
    {"a completion line follows the last stage", {kOk, kOk, kOk},
     {kValkey, kMetadata, kInstances, "level=INFO msg=\"dry run complete: nothing was changed\""}, 0, true, 0,
     kDryRunDone},
    {"the guard calls no stage", {kOk, kOk, kOk}, {kGuard}, 1, false},
    {"Valkey fails", {kFail, kOk, kOk},
     {kValkey, "level=ERROR msg=\"failed to reset Valkey\" error=\"valkey stage down\""}, 1},
    {"the metadata database fails", {kOk, kFail, kOk},
     {kValkey, kMetadata, "level=ERROR msg=\"failed to reset metadata DB\" error=\"metadata stage down\""}, 1},
    {"the test instances fail, with no completion line", {kOk, kOk, kFail},
     {kValkey, kMetadata, kInstances,
      "level=ERROR msg=\"failed to reset test PG containers\" error=\"instances stage down\""},
     1, true, 0, kDryRunDone},
    {"a SIGINT during start-up", {kOk, kOk, kOk}, {kSigint}, 130, true, SIGINT},
    {"a SIGTERM during start-up comes before the guard", {kOk, kOk, kOk}, {kSigterm}, 143, false, SIGTERM},
    {"a SIGINT during Valkey", {Script::SigintThenFails, kOk, kOk}, {kValkey, kSigint}, 130},
    {"a SIGTERM during the metadata database", {kOk, Script::SigtermThenSucceeds, kOk},
     {kValkey, kMetadata, kSigterm}, 143},
    {"a SIGINT during the last stage: no completion line", {kOk, kOk, Script::SigintThenFails},
     {kValkey, kMetadata, kInstances, kSigint}, 130, true, 0, kDryRunDone},
    {"a SIGTERM during the last stage, which succeeds", {kOk, kOk, Script::SigtermThenSucceeds},
     {kValkey, kMetadata, kInstances, kSigterm}, 143},
};

// Each scripted stage logs one line through the logger it was given and
// checks that it got the run's settings.
class ScriptedRun {
 public:
  explicit ScriptedRun(const RunCase& c) : c_(c), signal_(c.signalAtStart) { env_.IsTesting = c.testing; }

  int Run(const Logger& log) {
    Stages stages = {stage(0, "valkey stage"), stage(1, "metadata stage"), stage(2, "instances stage"),
                     c_.completion};
    return RunCleanup(log, env_, stages, [this] { return signal_; });
  }

 private:
  Stage stage(size_t i, std::string_view name) {
    return [this, i, name](const Logger& log, const config::EnvVariables& env) -> Result<> {
      EXPECT_EQ(&env, &env_) << name;
      log.Info(name);
      switch (c_.scripts[i]) {
        case Script::Succeeds:
          return {};
        case Script::Fails:
          return platform::Fail(std::string(name) + " down");
        case Script::SigintThenFails:
          signal_ = SIGINT;
          return platform::Fail(platform::process::InterruptedError());
        case Script::SigtermThenSucceeds:
          signal_ = SIGTERM;
          return {};
      }
      return {};
    };
  }

  const RunCase& c_;
  config::EnvVariables env_;
  int signal_;
};

TEST(RunCleanup, StopsAtTheGuardTheFirstFailureOrAnInterrupt) {
  for (const RunCase& c : kRunCases) {
    CapturedLog captured;
    ScriptedRun run(c);
    EXPECT_EQ(run.Run(captured.log), c.status) << c.name;
    EXPECT_EQ(captured.sink->Lines(), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace cleanup
