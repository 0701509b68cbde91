// The command interrupted under real servers: a SIGINT, SIGTERM, SIGHUP or
// SIGQUIT while a statement waits on a lock the test holds ends the run at
// that statement, the server having been asked to cancel it (a SCAN that a
// silent cache server keeps waiting: its connection closed), with the ERROR
// "interrupted" line last and status 128 + the signal's number; a second
// signal ends it at once; a standard output without a reader does not end
// it at all, nor does a closed standard stream send the servers anything.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "faults/fault_support.h"
#include "faults/running_command.h"
#include "internal/platform/process/signals.h"
#include "testsupport/http_sink.h"
#include "testsupport/instances.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/redis_server.h"
#include "testsupport/resp_script_server.h"
#include "testsupport/tcp_proxy.h"

namespace {

using faults::RunningCommand;
using faults::Concat;
using faults::kMetaComplete;
using faults::kResetInstance;
using faults::kResettingMeta;
using faults::kValkeyLines;
using faults::StageLines;
using testsupport::PgCluster;

constexpr auto kBound = std::chrono::seconds(30);  // for what a test waits on, so it cannot hang

std::string interruptedLine(const char* signal) { return "msg=interrupted signal=" + std::string(signal); }

// The last record shipped to sink, from its message on (without its time).
std::string lastShipped(const testsupport::HttpSink& sink) {
  std::string bodies;
  for (const testsupport::SinkRequest& request : sink.Requests()) bodies += request.body;
  std::vector<std::string> lines = testsupport::Lines(bodies);
  if (lines.empty()) return "";
  size_t msg = lines.back().find("\"_msg\"");
  return msg == std::string::npos ? lines.back() : lines.back().substr(msg);
}

// Polls until done() holds; false after kBound.
bool waitFor(const std::function<bool()>& done) { return faults::WaitFor(done, kBound); }

// Polls until query (on the superuser's "postgres") returns want.
bool eventually(const PgCluster& c, const std::string& query, const std::string& want) {
  return waitFor([&] { return c.QueryOne(query) == want; });
}

// How many sessions but the asking one run a statement beginning with
// prefix, and of those how many wait on a lock.
std::string sessionsRunning(const std::string& prefix, bool waitingOnLock) {
  return "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE '" + prefix + "%'" +
         (waitingOnLock ? " AND wait_event_type = 'Lock'" : "");
}

class SignalFaults : public ::testing::Test {
 protected:
  // A test instance as a test run leaves it, with a table in "postgres"
  // owned by the leftover role.
  static std::unique_ptr<PgCluster> startInstance() {
    auto c = faults::StartSeededInstance();
    c->Exec("CREATE TABLE held(id int); ALTER TABLE held OWNER TO leftover_role");
    return c;
  }

  bool metadataHasRecords() const { return faults::HasRecords(*first_.metadata); }

  // Runs the command while a session on c's "postgres" holds the lock of
  // lockStatement, and sends sig once the command's statement beginning
  // with prefix waits on that lock. The lock is held until the run has
  // ended, so only a cancel can have ended the statement; the run is
  // returned once the lock is gone and no session runs the statement (left
  // waiting, it would have gone ahead then).
  testsupport::RunResult interruptWhileWaiting(const PgCluster& c, const std::string& lockStatement,
                                               const std::string& prefix, int sig) const {
    std::unique_ptr<testsupport::PgSession> lock = c.OpenTransaction(lockStatement);
    RunningCommand command(tree_.Prepare(settings_));
    if (!eventually(c, sessionsRunning(prefix, true), "1")) ADD_FAILURE() << prefix << " never waited on the lock";
    command.Signal(sig);
    testsupport::RunResult r = command.Wait();
    lock.reset();
    EXPECT_TRUE(eventually(c, sessionsRunning(prefix, false), "0")) << prefix << " still runs";
    return r;
  }

  faults::FirstStages first_ = faults::StartFirstStages();
  faults::Settings& settings_ = first_.settings;
  testsupport::RedisServer& valkey_ = *first_.valkey;
  PgCluster& metadata_ = *first_.metadata;
  faults::ScratchTree tree_;
};

struct InterruptCase {
  int sig;
  const char* name;
  int status;
};

constexpr InterruptCase kSigint{SIGINT, "SIGINT", 130}, kSigterm{SIGTERM, "SIGTERM", 143},
    kSighup{SIGHUP, "SIGHUP", 129}, kSigquit{SIGQUIT, "SIGQUIT", 131};

// A statement of the run held on a lock the test holds, and the signal
// that comes while it waits: the metadata drop, or one loop of the first
// instance's reset. A slot drop and the ending of a database's sessions do
// not wait on anything a test can lock, so testuser reaches them through
// objects of schema "gate", which comes before the catalog on its path and
// reads the table gate.latch first.
struct WaitCase {
  const char* name;
  InterruptCase signal;
  bool instance;              // the first instance's reset, else the metadata drop
  std::string gateSql;        // run as the superuser on the instance's "postgres"
  std::string lockStatement;  // the lock held while the command runs
  std::string prefix;         // of the statement that waits on it
  bool slotDropped;           // the instance's slot loop was done before the wait
  testsupport::InstanceState after;  // of the instance
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

const std::string kDropWaits = "LOCK TABLE pg_database IN SHARE MODE";
const std::string kGateFirst = "ALTER ROLE testuser SET search_path = gate, pg_catalog; ";

// Each of the signals that interrupt the run at the metadata drop: an
// operator's ^C or ^\, a service manager's stop, the terminal closed under
// the command; a service manager's stop in each loop of an instance.
const WaitCase kWaits[] = {
    {"MetadataDropSigint", kSigint, false, "", kDropWaits, "DROP DATABASE", false, {}},
    {"MetadataDropSigterm", kSigterm, false, "", kDropWaits, "DROP DATABASE", false, {}},
    {"MetadataDropSighup", kSighup, false, "", kDropWaits, "DROP DATABASE", false, {}},
    {"MetadataDropSigquit", kSigquit, false, "", kDropWaits, "DROP DATABASE", false, {}},
    {"SlotsLoopSigterm", kSigterm, true,
     kGateFirst + "CREATE FUNCTION gate.pg_drop_replication_slot(slot name) RETURNS void LANGUAGE plpgsql AS "
                  "$$BEGIN PERFORM FROM gate.latch; PERFORM pg_catalog.pg_drop_replication_slot(slot); END$$",
     "LOCK TABLE gate.latch IN ACCESS EXCLUSIVE MODE", "SELECT pg_drop_replication_slot", false,
     {"leftover,postgres", "leftover_role,postgres,testuser", "dumpvault_slot_1"}},
    {"DatabasesLoopSigterm", kSigterm, true,
     kGateFirst + "CREATE VIEW gate.pg_stat_activity AS SELECT * FROM pg_catalog.pg_stat_activity "
                  "WHERE NOT EXISTS (SELECT FROM gate.latch)",
     "LOCK TABLE gate.latch IN ACCESS EXCLUSIVE MODE", "SELECT pg_terminate_backend(pid)", true,
     {"leftover,postgres", "leftover_role,postgres,testuser", ""}},
    // The databases were done; the role and what it owns stay.
    {"RolesLoopSigterm", kSigterm, true, "", "LOCK TABLE held IN ACCESS SHARE MODE", "REASSIGN OWNED", true,
     {"postgres,testdb", "leftover_role,postgres,testuser", ""}},
};

class InterruptWhileAStatementWaitsOnALock : public SignalFaults, public ::testing::WithParamInterface<WaitCase> {};

// Every statement fails at once after the interrupt: the run stops at the
// statement that was cancelled, without a warning for it or for anything
// after it, and the shipping is flushed on the way out.
TEST_P(InterruptWhileAStatementWaitsOnALock, CancelsItAndEndsTheRun) {
  const WaitCase& c = GetParam();
  testsupport::HttpSink sink;
  settings_["VICTORIA_LOGS_URL"] = sink.URL();
  std::unique_ptr<PgCluster> instance;
  if (c.instance) {
    instance = startInstance();
    instance->Exec("CREATE SCHEMA gate; CREATE TABLE gate.latch()");
    if (!c.gateSql.empty()) instance->Exec(c.gateSql);
    // The other thirteen point at nothing: reaching one would fail the run.
    settings_["TEST_LOGICAL_POSTGRES_12_PORT"] = instance->PortText();
  }
  testsupport::RunResult r =
      interruptWhileWaiting(c.instance ? *instance : metadata_, c.lockStatement, c.prefix, c.signal.sig);

  faults::ExpectEndedRun(r, c.signal.status);
  std::vector<std::string> lines = StageLines(r);
  ASSERT_FALSE(lines.empty());
  // The shipping's writer says so last, in a format of its own.
  const std::string writerLine = lines.back();
  lines.pop_back();
  std::vector<std::string> want = Concat(kValkeyLines, {kResettingMeta});
  if (c.instance) want.push_back(kMetaComplete);
  if (c.slotDropped) want.push_back(faults::SlotDropped(0, instance->PortText()));
  want.push_back(interruptedLine(c.signal.name));
  EXPECT_EQ(lines, want);
  EXPECT_EQ(writerLine.substr(writerLine.find(' ') + 1), "level=INFO msg=\"VictoriaLogs writer shutdown gracefully\"");
  EXPECT_EQ(lastShipped(sink),
            R"("_msg":"interrupted","level":"ERROR","Attrs":{"signal":")" + std::string(c.signal.name) + R"("}})");
  EXPECT_EQ(metadataHasRecords(), !c.instance);
  if (instance) {
    EXPECT_EQ(testsupport::StateOf(*instance), c.after);
    EXPECT_EQ(instance->QueryOne("SELECT tableowner FROM pg_tables WHERE tablename = 'held'"), "leftover_role");
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, InterruptWhileAStatementWaitsOnALock, ::testing::ValuesIn(kWaits),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(SignalFaults, SigintDuringAScanStopsTheClearingAfterIt) {
  std::unique_ptr<testsupport::RedisServer> valkey = faults::StartValkey(3000);
  // The first SCAN is held on its way until the signal has been taken.
  std::promise<void> signalled;
  std::shared_future<void> release = signalled.get_future().share();
  testsupport::TcpProxy proxy(valkey->Port(), {"SCAN", 1, [release](testsupport::TcpProxy&) { release.wait_for(kBound); }});
  settings_["VALKEY_PORT"] = proxy.PortText();
  RunningCommand command(tree_.Prepare(settings_));
  ASSERT_TRUE(waitFor([&] { return proxy.Triggered(); }));
  command.Signal(SIGINT);
  EXPECT_TRUE(command.WaitTaken(SIGINT, kBound));
  signalled.set_value();
  testsupport::RunResult r = command.Wait();

  faults::ExpectEndedRun(r, 130);
  EXPECT_EQ(StageLines(r), (std::vector<std::string>{"msg=\"resetting Valkey\"", interruptedLine("SIGINT")}));
  // The first batch (about 100 keys, COUNT being a hint) went; no second
  // SCAN followed.
  EXPECT_GT(std::stoi(valkey->Command({"DBSIZE"})), 3000 - 200);
  EXPECT_TRUE(metadataHasRecords());
}

// A cache server that takes the connection and never answers the first
// SCAN, behind a proxy that tells when it came, and the settings of a run
// that logs in to it without a password.
struct SilentValkey {
  SilentValkey() {
    settings["VALKEY_PORT"] = proxy.PortText();
    settings.erase("VALKEY_PASSWORD");
  }

  testsupport::RespScriptServer server{{testsupport::RespScriptServer::kHold}};
  testsupport::TcpProxy proxy{server.Port(), {"SCAN", 1, [](testsupport::TcpProxy&) {}}};
  faults::Settings settings = faults::BaseSettings();
  faults::ScratchTree tree;
};

struct SilentScanCase {
  const char* name;
  InterruptCase signal;
  bool dryRun;
};

void PrintTo(const SilentScanCase& c, std::ostream* os) { *os << c.name; }

class InterruptWhileValkeyKeepsSilent : public ::testing::TestWithParam<SilentScanCase> {};

// A SCAN that the server never answers is given the cancel delay after
// the signal, as a statement is, and not the rest of its 30 seconds: its
// connection is closed and the run ends as interrupted.
TEST_P(InterruptWhileValkeyKeepsSilent, ClosesTheConnectionAndEndsTheRun) {
  const SilentScanCase& c = GetParam();
  SilentValkey valkey;
  testsupport::RunOptions options = valkey.tree.Prepare(valkey.settings);
  if (c.dryRun) options.argv.push_back("--dry-run");
  RunningCommand command(options);
  ASSERT_TRUE(waitFor([&] { return valkey.proxy.Triggered(); }));
  const auto signalled = std::chrono::steady_clock::now();
  command.Signal(c.signal.sig);
  testsupport::RunResult r = command.Wait();
  const auto afterSignal = std::chrono::steady_clock::now() - signalled;

  faults::ExpectEndedRun(r, c.signal.status);
  // The stage's error is the interrupt, which the dry run's stage reports.
  const std::string stageLine =
      c.dryRun ? "msg=\"dry run: would fail\" error=\"clear cache: interrupted\"" : "msg=\"resetting Valkey\"";
  EXPECT_EQ(testsupport::LinesAfterLoading(r), (std::vector<std::string>{stageLine, interruptedLine(c.signal.name)}));
  // The SCAN had its cancel delay, and not much more (a margin for a
  // loaded machine): today's 30 seconds are far beyond it.
  EXPECT_GE(afterSignal, platform::process::kCancelDelay);
  EXPECT_LT(afterSignal, platform::process::kCancelDelay + std::chrono::seconds(3));
  EXPECT_EQ(valkey.server.Finish(), std::vector<std::string>{"SCAN 0 MATCH * COUNT 100"});
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptWhileValkeyKeepsSilent,
                         ::testing::Values(SilentScanCase{"SigtermInTheRun", kSigterm, false},
                                           SilentScanCase{"SigintInTheRun", kSigint, false},
                                           SilentScanCase{"SigtermInTheDryRun", kSigterm, true},
                                           SilentScanCase{"SigintInTheDryRun", kSigint, true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct TwoSignals {
  const char* name;
  int first, second;
  int status;
};

void PrintTo(const TwoSignals& c, std::ostream* os) { *os << c.name; }

class SecondSignalFaults : public ::testing::TestWithParam<TwoSignals> {};

TEST_P(SecondSignalFaults, EndsTheRunAtOnce) {
  // The first SCAN is never answered, so after the first signal alone the
  // run would stop only once the cancel delay had closed its connection,
  // and with the ERROR line.
  SilentValkey valkey;
  RunningCommand command(valkey.tree.Prepare(valkey.settings));
  ASSERT_TRUE(waitFor([&] { return valkey.proxy.Triggered(); }));
  command.Signal(GetParam().first);
  ASSERT_TRUE(command.WaitTaken(GetParam().first, kBound));
  command.Signal(GetParam().second);
  testsupport::RunResult r = command.Wait();

  faults::ExpectEndedRun(r, GetParam().status);
  EXPECT_EQ(StageLines(r), std::vector<std::string>{"msg=\"resetting Valkey\""});
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondSignalFaults,
                         ::testing::Values(TwoSignals{"SigintTwice", SIGINT, SIGINT, 130},
                                           TwoSignals{"SigtermThenSigint", SIGTERM, SIGINT, 143},
                                           TwoSignals{"SighupThenSigquit", SIGHUP, SIGQUIT, 129},
                                           TwoSignals{"SigquitThenSighup", SIGQUIT, SIGHUP, 131}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(SignalFaults, AStandardOutputWithoutAReaderDoesNotStopTheRun) {
  std::unique_ptr<PgCluster> instance = startInstance();
  faults::SetInstancePorts(settings_, instance->PortText());
  valkey_.Command({"SET", "leftover", "1"});
  // As `cleanup_test_db | head -n 1` leaves it.
  RunningCommand command(tree_.Prepare(settings_), 1);
  testsupport::RunResult r = command.Wait();

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::Lines(r.out).size(), 1u) << r.out;
  // Every stage ran to its end.
  EXPECT_EQ(valkey_.Command({"DBSIZE"}), "0");
  EXPECT_FALSE(metadataHasRecords());
  EXPECT_EQ(testsupport::StateOf(*instance), kResetInstance);
}

// What the process's descriptors 0, 1 and 2 are: "/dev/null",
// "pipe:[...]", "socket:[...]".
std::vector<std::string> standardStreamsOf(pid_t pid) {
  std::vector<std::string> streams;
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    streams.push_back(std::filesystem::read_symlink(link, ec).string());
  }
  return streams;
}

// The names of the commands valkey ran since its statistics were reset,
// sorted; an unknown command shows in its error statistics instead.
std::vector<std::string> commandNames(testsupport::RedisServer& valkey) {
  std::vector<std::string> names;
  for (const std::string& line : testsupport::Lines(valkey.Command({"INFO", "commandstats"}))) {
    if (line.starts_with("cmdstat_")) names.push_back(line.substr(8, line.find(':') - 8));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// As `cleanup_test_db >&-` (or `<&-`, `2>&-`) starts it: the stream that
// was closed is /dev/null while the run holds its server connections, so no
// line meant for it reaches a server, and the run ends as it would anyway.
class ClosedStandardStream : public SignalFaults, public ::testing::WithParamInterface<int> {};

TEST_P(ClosedStandardStream, TakesNoServerConnectionAndTheRunGoesOn) {
  const int closed = GetParam();
  std::unique_ptr<PgCluster> instance = startInstance();
  faults::SetInstancePorts(settings_, instance->PortText());
  valkey_.Command({"SET", "leftover", "1"});
  valkey_.Command({"CONFIG", "RESETSTAT"});
  testsupport::RunOptions options = tree_.Prepare(settings_);
  options.argv = {"/bin/sh", "-c", "exec \"$0\" " + std::to_string(closed) + ">&-", options.argv[0]};
  // The run is held at the metadata drop, its Valkey and metadata
  // connections open, until the streams have been looked at.
  std::unique_ptr<testsupport::PgSession> lock = metadata_.OpenTransaction("LOCK TABLE pg_database IN SHARE MODE");
  RunningCommand command(options);
  ASSERT_TRUE(eventually(metadata_, sessionsRunning("DROP DATABASE", true), "1"));
  const std::vector<std::string> streams = standardStreamsOf(command.Pid());
  lock.reset();
  testsupport::RunResult r = command.Wait();

  EXPECT_EQ(streams[closed], "/dev/null");
  for (const std::string& stream : streams) EXPECT_FALSE(stream.starts_with("socket:")) << stream;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines =
      Concat(Concat(kValkeyLines, {kResettingMeta, kMetaComplete}), faults::SeededResetLines(instance->PortText()));
  if (closed == 1) {
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_EQ(StageLines(r), lines);
  }
  // Valkey saw the clearing's commands and nothing else: a line written
  // into its connection would be an unknown command.
  EXPECT_EQ(commandNames(valkey_), (std::vector<std::string>{"auth", "config|resetstat", "del", "scan"}));
  EXPECT_EQ(valkey_.Command({"INFO", "errorstats"}), "# Errorstats\r\n");
  EXPECT_EQ(valkey_.Command({"DBSIZE"}), "0");
  EXPECT_FALSE(metadataHasRecords());
  EXPECT_EQ(testsupport::StateOf(*instance), kResetInstance);
}

std::string streamName(const ::testing::TestParamInfo<int>& info) {
  constexpr const char* kNames[] = {"StandardInput", "StandardOutput", "StandardError"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStandardStream, ::testing::Values(0, 1, 2), streamName);

}  // namespace
