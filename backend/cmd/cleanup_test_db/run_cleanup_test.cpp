// The run of the command's stage table in process, each row's stages
// scripted: which ERROR line ends it, which stage is never called, which
// of a row's stages a run calls, how an interrupt wins over a stage's
// outcome, and which settings end it before any stage.

#include <gtest/gtest.h>
#include <signal.h>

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

// The rows of the command's table, by name.
constexpr std::string_view kValkeyRow = "Valkey";
constexpr std::string_view kMetadataRow = "metadata DB";
constexpr std::string_view kInstancesRow = "test PG containers";

struct RunCase {
  const char* name;
  std::map<std::string_view, Script> scripts;  // by row name; a row not named succeeds
  std::vector<std::string> lines;  // every line of the run, without its time
  int status;
  bool testing = true;
  int signalAtStart = 0;  // a signal that arrived during start-up
  std::string_view completion = "";
  bool dryRun = false;
};

constexpr Script kFail = Script::Fails;
// What each row's scripted stage logs: its real stage, and its dry one.
const std::string kValkey = "level=INFO msg=\"Valkey stage\"";
const std::string kMetadata = "level=INFO msg=\"metadata DB stage\"";
const std::string kInstances = "level=INFO msg=\"test PG containers stage\"";
const std::string kValkeyDry = "level=INFO msg=\"Valkey dry stage\"";
const std::string kMetadataDry = "level=INFO msg=\"metadata DB dry stage\"";
const std::string kInstancesDry = "level=INFO msg=\"test PG containers dry stage\"";
const std::string kSigint = "level=ERROR msg=interrupted signal=SIGINT";
const std::string kSigterm = "level=ERROR msg=interrupted signal=SIGTERM";
const std::string kGuard =
    "level=ERROR msg=\"cleanup_test_db must run with IsTesting=true (binary name must contain 'test')\"";
constexpr std::string_view kDryRunDone = "dry run complete: nothing was changed";

const RunCase kRunCases[] = {
    {"every stage succeeds", {}, {kValkey, kMetadata, kInstances}, 0},
    {"a completion line follows the last stage", {},
     {kValkey, kMetadata, kInstances, "level=INFO msg=\"dry run complete: nothing was changed\""}, 0, true, 0,
     kDryRunDone},
    {"the guard calls no stage", {}, {kGuard}, 1, false},
    {"Valkey fails", {{kValkeyRow, kFail}},
     {kValkey, "level=ERROR msg=\"failed to reset Valkey\" error=\"Valkey stage down\""}, 1},
    {"the metadata database fails", {{kMetadataRow, kFail}},
     {kValkey, kMetadata, "level=ERROR msg=\"failed to reset metadata DB\" error=\"metadata DB stage down\""}, 1},
    {"the test instances fail, with no completion line", {{kInstancesRow, kFail}},
     {kValkey, kMetadata, kInstances,
      "level=ERROR msg=\"failed to reset test PG containers\" error=\"test PG containers stage down\""},
     1, true, 0, kDryRunDone},
    {"a SIGINT during start-up", {}, {kSigint}, 130, true, SIGINT},
    {"a SIGTERM during start-up comes before the guard", {}, {kSigterm}, 143, false, SIGTERM},
    {"a SIGINT during Valkey", {{kValkeyRow, Script::SigintThenFails}}, {kValkey, kSigint}, 130},
    {"a SIGTERM during the metadata database", {{kMetadataRow, Script::SigtermThenSucceeds}},
     {kValkey, kMetadata, kSigterm}, 143},
    {"a SIGINT during the last stage: no completion line", {{kInstancesRow, Script::SigintThenFails}},
     {kValkey, kMetadata, kInstances, kSigint}, 130, true, 0, kDryRunDone},
    {"a SIGTERM during the last stage, which succeeds", {{kInstancesRow, Script::SigtermThenSucceeds}},
     {kValkey, kMetadata, kInstances, kSigterm}, 143},
    {"an allocation fails in Valkey", {{kValkeyRow, Script::ThrowsBadAlloc}},
     {kValkey, "level=ERROR msg=\"failed to reset Valkey\" error=\"out of memory\""}, 1},
    {"an allocation fails in the metadata database", {{kMetadataRow, Script::ThrowsBadAlloc}},
     {kValkey, kMetadata, "level=ERROR msg=\"failed to reset metadata DB\" error=\"out of memory\""}, 1},
    {"another exception in the last stage: no completion line", {{kInstancesRow, Script::ThrowsRuntimeError}},
     {kValkey, kMetadata, kInstances,
      "level=ERROR msg=\"failed to reset test PG containers\" error=\"test PG containers stage broke\""},
     1, true, 0, kDryRunDone},
    {"a SIGINT, then an allocation fails", {{kMetadataRow, Script::SigintThenThrows}},
     {kValkey, kMetadata, kSigint}, 130},
    // A dry run's stages report their own problems: the run goes on, and
    // ends with the line of the first.
    {"a dry run goes on past every failure", {{kValkeyRow, kFail}, {kMetadataRow, kFail}, {kInstancesRow, kFail}},
     {kValkeyDry, kMetadataDry, kInstancesDry,
      "level=ERROR msg=\"failed to reset Valkey\" error=\"Valkey dry stage down\""},
     1, true, 0, kDryRunDone, true},
    {"a dry run's only failure is the last stage's", {{kInstancesRow, kFail}},
     {kValkeyDry, kMetadataDry, kInstancesDry,
      "level=ERROR msg=\"failed to reset test PG containers\" error=\"test PG containers dry stage down\""},
     1, true, 0, kDryRunDone, true},
    {"a dry run reports an exception itself",
     {{kMetadataRow, Script::ThrowsBadAlloc}, {kInstancesRow, Script::ThrowsRuntimeError}},
     {kValkeyDry, kMetadataDry, "level=WARN msg=\"dry run: would fail\" error=\"out of memory\"", kInstancesDry,
      "level=WARN msg=\"dry run: would fail\" error=\"test PG containers dry stage broke\"",
      "level=ERROR msg=\"failed to reset metadata DB\" error=\"out of memory\""},
     1, true, 0, kDryRunDone, true},
    {"a dry run without a failure completes", {},
     {kValkeyDry, kMetadataDry, kInstancesDry, "level=INFO msg=\"dry run complete: nothing was changed\""}, 0, true, 0,
     kDryRunDone, true},
    {"an interrupt ends a dry run after a failure", {{kValkeyRow, kFail}, {kMetadataRow, Script::SigintThenFails}},
     {kValkeyDry, kMetadataDry, kSigint}, 130, true, 0, kDryRunDone, true},
    {"the guard ends a dry run", {}, {kGuard}, 1, false, 0, kDryRunDone, true},
};

// Settings every check passes: a key=value DSN naming a database, and
// every instance on a plain port.
void usableSettings(config::EnvVariables& env) {
  env.DatabaseDsn = "host=127.0.0.1 port=5432 user=u password=s3cret dbname=meta";
  env.TestLocalhost = "127.0.0.1";
  for (const config::TestInstance& instance : config::kTestInstances) env.*instance.portField = "5432";
}

// The command's table with each row's stages scripted: the real one logs
// "<row> stage", the dry one "<row> dry stage", and each does what the
// case's script says for its row. Names, settings checks and failure
// lines stay the table's.
template <class Scripted>
std::vector<StageRow> scriptedStages(Scripted scripted) {
  std::vector<StageRow> rows(cleanupStages().begin(), cleanupStages().end());
  for (StageRow& row : rows) {
    row.real = scripted(row.name, std::string(row.name) + " stage");
    row.dry = scripted(row.name, std::string(row.name) + " dry stage");
  }
  return rows;
}

// Each scripted stage logs one line through the logger it was given and
// checks that it got the run's settings and state.
class ScriptedRun {
 public:
  explicit ScriptedRun(const RunCase& c) : c_(c), signal_(c.signalAtStart) {
    usableSettings(env_);
    env_.IsTesting = c.testing;
    run_.dryRun = c.dryRun;
  }

  int Run(const Logger& log) {
    Completion completion = nullptr;
    if (!c_.completion.empty()) {
      completion = [this](const Logger& logger, const RunState&) { logger.Info(c_.completion); };
    }
    const std::vector<StageRow> stages =
        scriptedStages([this](std::string_view row, std::string name) { return stage(row, std::move(name)); });
    return runCleanup(log, env_, stages, run_, completion, [this] { return signal_; });
  }

 private:
  Stage stage(std::string_view row, std::string name) {
    auto script = c_.scripts.find(row);
    const Script does = script == c_.scripts.end() ? Script::Succeeds : script->second;
    return [this, does, name](const Logger& log, const config::EnvVariables& env, RunState& run) -> Result<> {
      EXPECT_EQ(&env, &env_) << name;
      EXPECT_EQ(&run, &run_) << name;
      log.Info(name);
      switch (does) {
        case Script::Succeeds:
          return {};
        case Script::Fails:
          return platform::Fail(name + " down");
        case Script::SigintThenFails:
          signal_ = SIGINT;
          return platform::Fail(platform::process::InterruptedError());
        case Script::SigtermThenSucceeds:
          signal_ = SIGTERM;
          return {};
        case Script::ThrowsBadAlloc:
          throw std::bad_alloc();
        case Script::ThrowsRuntimeError:
          throw std::runtime_error(name + " broke");
        case Script::SigintThenThrows:
          signal_ = SIGINT;
          throw std::bad_alloc();
      }
      return {};
    };
  }

  const RunCase& c_;
  config::EnvVariables env_;
  RunState run_;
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
     {kValkeyDry, kMetadataDry, kInstancesDry, portRefused("logical-13", "0", "0")}, 1, true, 0, true},
    {"a dry run ends with the refused DSN's line, as the real run would", "dbname=", {{"logical-12", "abc"}},
     {kValkeyDry, kMetadataDry, kInstancesDry,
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
    const std::vector<StageRow> stages = scriptedStages([](std::string_view, std::string name) -> Stage {
      return [name](const Logger& log, const config::EnvVariables&, RunState&) -> Result<> {
        log.Info(name);
        return {};
      };
    });
    RunState run;
    run.dryRun = c.dryRun;
    EXPECT_EQ(runCleanup(captured.log, env, stages, run, nullptr, [&] { return c.signalAtStart; }), c.status);
    EXPECT_EQ(captured.sink->Lines(), c.lines);
    EXPECT_EQ(captured.sink->Text().find("s3cret"), std::string::npos) << "a password reached the output";
  }
}

// The run's own completion: a dry run ends with the totals its stages
// counted into the run's state; a real run writes no line after its last
// stage.
TEST(RunCleanup, OnlyADryRunEndsWithTheTotalsItsStagesCounted) {
  for (const bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "real run");
    CapturedLog captured;
    config::EnvVariables env;
    usableSettings(env);
    env.IsTesting = true;
    const std::vector<StageRow> stages = scriptedStages([](std::string_view, std::string name) -> Stage {
      return [name](const Logger& log, const config::EnvVariables&, RunState& run) -> Result<> {
        log.Info(name);
        ++run.totals.keys;
        return {};
      };
    });
    RunState run;
    run.dryRun = dryRun;
    EXPECT_EQ(runCleanup(captured.log, env, stages, run, logCompletion, [] { return 0; }), 0);
    std::vector<std::string> want = {kValkey, kMetadata, kInstances};
    if (dryRun) {
      want = {kValkeyDry, kMetadataDry, kInstancesDry,
              "level=INFO msg=\"dry run complete: nothing was changed\" keys=3 databases=0 roles=0 slots=0"};
    }
    EXPECT_EQ(captured.sink->Lines(), want);
  }
}

}  // namespace
}  // namespace cleanup
