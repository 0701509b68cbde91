// The run of the three stages in process, with scripted stages: which
// ERROR line ends it, which stage is never called, how an interrupt wins
// over a stage's outcome, and which settings end it before any stage.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/cleanup_test_db/driver.h"
#include "cmd/cleanup_test_db/stage_test_support.h"
#include "internal/config/instances.h"

namespace cleanup {
namespace {

using testing::CapturedLog;

// What a scripted stage does once called.
enum class Script {
  Succeeds,
  Fails,              // with the error "<stage> down"
  SigintThenFails,    // a SIGINT arrives, then it fails with "interrupted"
  SigtermThenSucceeds,
  ThrowsBadAlloc,     // an allocation fails inside it
  ThrowsRuntimeError, // with the text "<stage> broke"
  SigintThenThrows,   // a SIGINT arrives, then an allocation fails
};

struct RunCase {
  const char* name;
  std::array<Script, 3> scripts;  // Valkey, metadata database, test instances
  std::vector<std::string> lines;  // every line of the run, without its time
  int status;
  bool testing = true;
  int signalAtStart = 0;  // a signal that arrived during start-up
  std::string_view completion = "";
  bool dryRun = false;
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
    {"an allocation fails in Valkey", {Script::ThrowsBadAlloc, kOk, kOk},
     {kValkey, "level=ERROR msg=\"failed to reset Valkey\" error=\"out of memory\""}, 1},
    {"an allocation fails in the metadata database", {kOk, Script::ThrowsBadAlloc, kOk},
     {kValkey, kMetadata, "level=ERROR msg=\"failed to reset metadata DB\" error=\"out of memory\""}, 1},
    {"another exception in the last stage: no completion line", {kOk, kOk, Script::ThrowsRuntimeError},
     {kValkey, kMetadata, kInstances,
      "level=ERROR msg=\"failed to reset test PG containers\" error=\"instances stage broke\""},
     1, true, 0, kDryRunDone},
    {"a SIGINT, then an allocation fails", {kOk, Script::SigintThenThrows, kOk}, {kValkey, kMetadata, kSigint}, 130},
    // A dry run's stages report their own problems: the run goes on, and
    // ends with the line of the first.
    {"a dry run goes on past every failure", {kFail, kFail, kFail},
     {kValkey, kMetadata, kInstances, "level=ERROR msg=\"failed to reset Valkey\" error=\"valkey stage down\""}, 1,
     true, 0, kDryRunDone, true},
    {"a dry run's only failure is the last stage's", {kOk, kOk, kFail},
     {kValkey, kMetadata, kInstances,
      "level=ERROR msg=\"failed to reset test PG containers\" error=\"instances stage down\""},
     1, true, 0, kDryRunDone, true},
    {"a dry run reports an exception itself", {kOk, Script::ThrowsBadAlloc, Script::ThrowsRuntimeError},
     {kValkey, kMetadata, "level=WARN msg=\"dry run: would fail\" error=\"out of memory\"", kInstances,
      "level=WARN msg=\"dry run: would fail\" error=\"instances stage broke\"",
      "level=ERROR msg=\"failed to reset metadata DB\" error=\"out of memory\""},
     1, true, 0, kDryRunDone, true},
    {"a dry run without a failure completes", {kOk, kOk, kOk},
     {kValkey, kMetadata, kInstances, "level=INFO msg=\"dry run complete: nothing was changed\""}, 0, true, 0,
     kDryRunDone, true},
    {"an interrupt ends a dry run after a failure", {kFail, Script::SigintThenFails, kOk}, {kValkey, kMetadata, kSigint},
     130, true, 0, kDryRunDone, true},
    {"the guard ends a dry run", {kOk, kOk, kOk}, {kGuard}, 1, false, 0, kDryRunDone, true},
};

// Settings every check passes: a key=value DSN naming a database, and
// every instance on a plain port.
void usableSettings(config::EnvVariables& env) {
  env.DatabaseDsn = "host=127.0.0.1 port=5432 user=u password=s3cret dbname=meta";
  env.TestLocalhost = "127.0.0.1";
  for (const config::TestInstance& instance : config::kTestInstances) env.*instance.portField = "5432";
}

// Each scripted stage logs one line through the logger it was given and
// checks that it got the run's settings.
class ScriptedRun {
 public:
  explicit ScriptedRun(const RunCase& c) : c_(c), signal_(c.signalAtStart) {
    usableSettings(env_);
    env_.IsTesting = c.testing;
  }

  int Run(const Logger& log) {
    Stages stages = {stage(0, "valkey stage"), stage(1, "metadata stage"), stage(2, "instances stage"), nullptr,
                     c_.dryRun};
    if (!c_.completion.empty()) stages.completion = [this](const Logger& logger) { logger.Info(c_.completion); };
    return runCleanup(log, env_, stages, [this] { return signal_; });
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
        case Script::ThrowsBadAlloc:
          throw std::bad_alloc();
        case Script::ThrowsRuntimeError:
          throw std::runtime_error(std::string(name) + " broke");
        case Script::SigintThenThrows:
          signal_ = SIGINT;
          throw std::bad_alloc();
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

// Settings no stage could use end the run after the guard and before any
// stage, with the line of the stage that would have failed on them.
struct SettingsCase {
  const char* name;
  std::string dsn;                           // empty: the usable one
  std::map<std::string, std::string> ports;  // by label, over the usable ones
  std::vector<std::string> lines;
  int status = 1;
  bool testing = true;
  int signalAtStart = 0;
  bool dryRun = false;  // the stages all succeed, as a dry run's do when they report nothing
};

const std::string kUrlRefused =
    "level=ERROR msg=\"failed to reset metadata DB\" error=\"parse TEST_DATABASE_DSN: a URL is not supported, "
    "write it as key=value pairs\"";

std::string portRefused(const std::string& label, const std::string& port, const std::string& quoted) {
  return "level=ERROR msg=\"failed to reset test PG containers\" error=\"PG " + label + " on 127.0.0.1:" + port +
         ": invalid port \\\"" + quoted + "\\\"\"";
}

const std::string kLastLabel = config::kTestInstances.back().label;

const SettingsCase kSettingsCases[] = {
    {"a port that is no number", "", {{"logical-14", "abc"}}, {portRefused("logical-14", "abc", "abc")}},
    {"a port past 65535 at the last instance", "", {{kLastLabel, "99999"}}, {portRefused(kLastLabel, "99999", "99999")}},
    {"the first refused port in table order", "", {{"logical-14", "abc"}, {"logical-13", "0"}},
     {portRefused("logical-13", "0", "0")}},
    {"a port with a line break", "", {{"logical-12", "5432\n"}}, {portRefused("logical-12", "5432\\n", "5432\\\\n")}},
    {"an empty port is skipped, as the walk skips it", "", {{"logical-12", ""}},
     {kValkey, kMetadata, kInstances}, 0},
    {"a postgresql URL", "postgresql://u:s3cret@127.0.0.1:5432/meta", {}, {kUrlRefused}},
    {"a postgres URL with a query", "  postgres://u:s3cret@127.0.0.1/meta?sslmode=disable", {}, {kUrlRefused}},
    {"no dbname", "host=127.0.0.1 user=u password=s3cret",
     {},
     {"level=ERROR msg=\"failed to reset metadata DB\" error=\"parse TEST_DATABASE_DSN: DSN missing dbname\""}},
    {"an unterminated quote", "host=127.0.0.1 password='s3cret dbname=meta",
     {},
     {"level=ERROR msg=\"failed to reset metadata DB\" error=\"parse TEST_DATABASE_DSN: invalid DSN token\""}},
    {"the DSN before the ports, as the stages come", "dbname=", {{"logical-12", "abc"}},
     {"level=ERROR msg=\"failed to reset metadata DB\" error=\"parse TEST_DATABASE_DSN: DSN missing dbname\""}},
    {"the guard comes first", "postgresql://u:s3cret@h/meta", {{"logical-12", "abc"}}, {kGuard}, 1, false},
    {"a signal during start-up comes first", "postgresql://u:s3cret@h/meta", {}, {kSigterm}, 143, true, SIGTERM},
    // A dry run's stages meet their refused settings at their turn, and
    // report them; the run ends with the line the real run would.
    {"a dry run calls every stage, then ends with the refused port's line", "",
     {{"logical-14", "abc"}, {"logical-13", "0"}},
     {kValkey, kMetadata, kInstances, portRefused("logical-13", "0", "0")}, 1, true, 0, true},
    {"a dry run ends with the refused DSN's line, as the real run would", "dbname=", {{"logical-12", "abc"}},
     {kValkey, kMetadata, kInstances,
      "level=ERROR msg=\"failed to reset metadata DB\" error=\"parse TEST_DATABASE_DSN: DSN missing dbname\""},
     1, true, 0, true},
    {"the guard ends a dry run before any check", "dbname=", {}, {kGuard}, 1, false, 0, true},
};

TEST(RunCleanup, RefusesSettingsNoStageCouldUseBeforeAnyStage) {
  for (const SettingsCase& c : kSettingsCases) {
    SCOPED_TRACE(c.name);
    CapturedLog captured;
    config::EnvVariables env;
    usableSettings(env);
    env.IsTesting = c.testing;
    if (!c.dsn.empty()) env.DatabaseDsn = c.dsn;
    for (const config::TestInstance& instance : config::kTestInstances) {
      if (auto port = c.ports.find(instance.label); port != c.ports.end()) env.*instance.portField = port->second;
    }
    auto stage = [](std::string_view name) -> Stage {
      return [name](const Logger& log, const config::EnvVariables&) -> Result<> {
        log.Info(name);
        return {};
      };
    };
    const Stages stages = {stage("valkey stage"), stage("metadata stage"), stage("instances stage"), nullptr,
                           c.dryRun};
    EXPECT_EQ(runCleanup(captured.log, env, stages, [&] { return c.signalAtStart; }), c.status);
    EXPECT_EQ(captured.sink->Lines(), c.lines);
    EXPECT_EQ(captured.sink->Text().find("s3cret"), std::string::npos) << "a password reached the output";
  }
}

}  // namespace
}  // namespace cleanup
