// The command interrupted under real servers: a SIGINT or SIGTERM while a
// statement waits on a lock the test holds ends the run at that statement,
// the server having been asked to cancel it, with the ERROR "interrupted"
// line last and status 130 or 143; a second signal ends it at once; and a
// standard output without a reader does not end it at all.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "faults/fault_support.h"
#include "faults/running_command.h"
#include "internal/platform/postgres/postgres.h"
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

// A superuser session on db that holds lockStatement's lock in an open
// transaction until it goes away.
class HeldLock {
 public:
  HeldLock(const PgCluster& c, const std::string& db, const std::string& lockStatement)
      : conn_(PQconnectdb(c.Dsn(db).c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    platform::postgres::ResultPtr res(PQexec(conn_, ("BEGIN; " + lockStatement).c_str()));
    bool ok = PQresultStatus(res.get()) == PGRES_COMMAND_OK;
    res.reset();
    if (!ok) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~HeldLock() { PQfinish(conn_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  PGconn* conn_;
};

class SignalFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::RedisServerOptions valkeyOptions;
    valkeyOptions.requirePass = faults::kValkeyPassword;
    valkey_ = std::make_unique<testsupport::RedisServer>(valkeyOptions);
    metadata_ = PgCluster::Start(faults::ClusterOptions());
    metadata_->Exec("CREATE DATABASE meta");
    metadata_->Exec("CREATE TABLE records(id int)", "meta");
    settings_ = faults::BaseSettings();
    settings_["VALKEY_PORT"] = std::to_string(valkey_->Port());
    settings_["TEST_DATABASE_DSN"] = faults::MetadataDsn(metadata_->Port());
  }

  // A test instance as a test run leaves it, with a table in "postgres"
  // owned by the leftover role.
  static std::unique_ptr<PgCluster> startInstance() {
    auto c = faults::StartSeededInstance();
    c->Exec("CREATE TABLE held(id int); ALTER TABLE held OWNER TO leftover_role");
    return c;
  }

  bool metadataHasRecords() const {
    return metadata_->Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta") ==
           std::vector<std::string>{"records"};
  }

  // Runs the command while a session on c's "postgres" holds the lock of
  // lockStatement, and sends sig once the command's statement beginning
  // with prefix waits on that lock. The lock is held until the run has
  // ended, so only a cancel can have ended the statement; the run is
  // returned once the lock is gone and no session runs the statement (left
  // waiting, it would have gone ahead then).
  testsupport::RunResult interruptWhileWaiting(const PgCluster& c, const std::string& lockStatement,
                                               const std::string& prefix, int sig) const {
    auto lock = std::make_unique<HeldLock>(c, "postgres", lockStatement);
    RunningCommand command(tree_.Prepare(settings_));
    if (!eventually(c, sessionsRunning(prefix, true), "1")) ADD_FAILURE() << prefix << " never waited on the lock";
    command.Signal(sig);
    testsupport::RunResult r = command.Wait();
    lock.reset();
    EXPECT_TRUE(eventually(c, sessionsRunning(prefix, false), "0")) << prefix << " still runs";
    return r;
  }

  std::unique_ptr<testsupport::RedisServer> valkey_;
  std::unique_ptr<PgCluster> metadata_;
  faults::Settings settings_;
  faults::SourceTree tree_;
};

// What every interrupted run must show besides its lines.
void expectInterruptedRun(const testsupport::RunResult& r, int status) {
  EXPECT_FALSE(r.timedOut) << "the run hung:\n" << r.out << r.err;
  EXPECT_EQ(r.exitCode, status) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* secret : {faults::kValkeyPassword, faults::kMetadataPassword, faults::kInstancePassword, "s3cret"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << "the output holds a password";
  }
}

TEST_F(SignalFaults, SigintWhileTheMetadataDropWaitsOnALockCancelsItAndEndsTheRun) {
  testsupport::HttpSink sink;
  settings_["VICTORIA_LOGS_URL"] = sink.URL();
  testsupport::RunResult r =
      interruptWhileWaiting(*metadata_, "LOCK TABLE pg_database IN SHARE MODE", "DROP DATABASE", SIGINT);

  expectInterruptedRun(r, 130);
  std::vector<std::string> lines = StageLines(r);
  ASSERT_FALSE(lines.empty());
  // The shipping is flushed on the way out; its writer says so last, in a
  // format of its own.
  const std::string writerLine = lines.back();
  lines.pop_back();
  EXPECT_EQ(lines, Concat(kValkeyLines, {kResettingMeta, interruptedLine("SIGINT")}));
  EXPECT_EQ(writerLine.substr(writerLine.find(' ') + 1), "level=INFO msg=\"VictoriaLogs writer shutdown gracefully\"");
  EXPECT_EQ(lastShipped(sink), R"("_msg":"interrupted","level":"ERROR","Attrs":{"signal":"SIGINT"}})");
  EXPECT_TRUE(metadataHasRecords());
}

TEST_F(SignalFaults, SigtermWhileAnInstanceWaitsOnALockEndsTheRunWithoutWarnings) {
  std::unique_ptr<PgCluster> instance = startInstance();
  // The other thirteen point at nothing: reaching one would fail the run.
  settings_["TEST_LOGICAL_POSTGRES_12_PORT"] = instance->PortText();
  testsupport::RunResult r =
      interruptWhileWaiting(*instance, "LOCK TABLE held IN ACCESS SHARE MODE", "REASSIGN OWNED", SIGTERM);

  expectInterruptedRun(r, 143);
  const std::string labels = " pg_label=logical-12 port=" + instance->PortText();
  EXPECT_EQ(StageLines(r), Concat(kValkeyLines, {kResettingMeta, kMetaComplete,
                                                 "msg=\"dropped leftover replication slot\"" + labels +
                                                     " slot_name=dumpvault_slot_1",
                                                 interruptedLine("SIGTERM")}));
  // The databases were done; the role and what it owns stay.
  EXPECT_EQ(testsupport::StateOf(*instance),
            (testsupport::InstanceState{"postgres,testdb", "leftover_role,postgres,testuser", ""}));
  EXPECT_EQ(instance->QueryOne("SELECT tableowner FROM pg_tables WHERE tablename = 'held'"), "leftover_role");
}

TEST_F(SignalFaults, SigintDuringAScanStopsTheClearingAfterIt) {
  testsupport::RedisServerOptions options;
  options.requirePass = faults::kValkeyPassword;
  options.debugCommand = true;
  testsupport::RedisServer valkey(options);
  valkey.Command({"DEBUG", "POPULATE", "3000"});
  // The first SCAN is held on its way until the signal has been taken.
  std::promise<void> signalled;
  std::shared_future<void> release = signalled.get_future().share();
  testsupport::TcpProxy proxy(valkey.Port(), {"SCAN", 1, [release](testsupport::TcpProxy&) { release.wait_for(kBound); }});
  settings_["VALKEY_PORT"] = proxy.PortText();
  RunningCommand command(tree_.Prepare(settings_));
  ASSERT_TRUE(waitFor([&] { return proxy.Triggered(); }));
  command.Signal(SIGINT);
  EXPECT_TRUE(command.WaitTaken(SIGINT, kBound));
  signalled.set_value();
  testsupport::RunResult r = command.Wait();

  expectInterruptedRun(r, 130);
  EXPECT_EQ(StageLines(r), (std::vector<std::string>{"msg=\"resetting Valkey\"", interruptedLine("SIGINT")}));
  // The first batch (about 100 keys, COUNT being a hint) went; no second
  // SCAN followed.
  EXPECT_GT(std::stoi(valkey.Command({"DBSIZE"})), 3000 - 200);
  EXPECT_TRUE(metadataHasRecords());
}

struct TwoSignals {
  const char* name;
  int first, second;
  int status;
};

void PrintTo(const TwoSignals& c, std::ostream* os) { *os << c.name; }

class SecondSignalFaults : public ::testing::TestWithParam<TwoSignals> {};

TEST_P(SecondSignalFaults, EndsTheRunAtOnce) {
  // The first SCAN is never answered, so after the first signal the run
  // would wait out the SCAN's 30 seconds before it stops.
  testsupport::RespScriptServer silent({testsupport::RespScriptServer::kHold});
  testsupport::TcpProxy proxy(silent.Port(), {"SCAN", 1, [](testsupport::TcpProxy&) {}});
  faults::Settings settings = faults::BaseSettings();
  settings["VALKEY_PORT"] = proxy.PortText();
  settings.erase("VALKEY_PASSWORD");
  faults::SourceTree tree;
  RunningCommand command(tree.Prepare(settings));
  ASSERT_TRUE(waitFor([&] { return proxy.Triggered(); }));
  command.Signal(GetParam().first);
  ASSERT_TRUE(command.WaitTaken(GetParam().first, kBound));
  command.Signal(GetParam().second);
  testsupport::RunResult r = command.Wait();

  expectInterruptedRun(r, GetParam().status);
  EXPECT_EQ(StageLines(r), std::vector<std::string>{"msg=\"resetting Valkey\""});
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondSignalFaults,
                         ::testing::Values(TwoSignals{"SigintTwice", SIGINT, SIGINT, 130},
                                           TwoSignals{"SigtermThenSigint", SIGTERM, SIGINT, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignalFaults, AStandardOutputWithoutAReaderDoesNotStopTheRun) {
  std::unique_ptr<PgCluster> instance = startInstance();
  faults::SetInstancePorts(settings_, instance->PortText());
  valkey_->Command({"SET", "leftover", "1"});
  // As `cleanup_test_db | head -n 1` leaves it.
  RunningCommand command(tree_.Prepare(settings_), 1);
  testsupport::RunResult r = command.Wait();

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::Lines(r.out).size(), 1u) << r.out;
  // Every stage ran to its end.
  EXPECT_EQ(valkey_->Command({"DBSIZE"}), "0");
  EXPECT_FALSE(metadataHasRecords());
  EXPECT_EQ(testsupport::StateOf(*instance), (testsupport::InstanceState{"postgres,testdb", "postgres,testuser", ""}));
}

}  // namespace
