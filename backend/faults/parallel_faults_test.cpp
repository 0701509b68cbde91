// The command's parallel reset under real servers: ports of the table that
// name one server, instances of three servers failing at once, an
// interrupt while one instance hangs in a statement and the others are
// done, and an instance's drops on several connections at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "faults/fault_support.h"
#include "faults/running_command.h"
#include "testsupport/instances.h"
#include "testsupport/meeting.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/tcp_proxy.h"

namespace {

using faults::Concat;
using faults::InstanceFields;
using faults::kMetaComplete;
using faults::kResetInstance;
using faults::kResettingMeta;
using faults::kValkeyLines;
using faults::ResetComplete;
using faults::SlotDropped;
using faults::StageLines;
using testsupport::kAllAtOnce;
using testsupport::kInstanceCount;
using testsupport::kTestInstances;
using testsupport::PgCluster;

constexpr auto kBound = std::chrono::seconds(60);  // for what a test waits on, so it cannot hang
constexpr auto kHold = 5 * kBound;                // longer than anything the test waits for

bool waitFor(const std::function<bool()>& done) { return faults::WaitFor(done, kBound); }

class ParallelFaults : public ::testing::Test {
 protected:
  testsupport::RunOptions prepare(const std::string& jobs) const {
    testsupport::RunOptions options = tree_.Prepare(first_.settings);
    options.argv.insert(options.argv.end(), {"--jobs", jobs});
    return options;
  }
  faults::Settings& settings() { return first_.settings; }

  faults::FirstStages first_ = faults::StartFirstStages();
  faults::ScratchTree tree_;
};

// What every run of the test below starts from.
const testsupport::InstanceState kSeededWithTestdb = {"leftover,postgres,testdb", "leftover_role,postgres,testuser",
                                                      "dumpvault_slot_1"};

// Brings a server as StartSeededInstance leaves it (firstRun), or as a
// reset leaves it, to kSeededWithTestdb.
void seed(PgCluster& c, bool firstRun) {
  if (firstRun) {
    c.Exec("CREATE DATABASE testdb");
    return;
  }
  c.Exec("CREATE DATABASE leftover");
  c.Exec("CREATE ROLE leftover_role; SELECT pg_create_physical_replication_slot('dumpvault_slot_1')");
}

// The ports on three servers, in turns, so that neighbours in the
// table share a server, each server's port written with none, one or two
// leading zeros by turns too: each server is reset once per port, one
// port after another, and the lines are those of the run one by one,
// each port as written.
TEST_F(ParallelFaults, PortsThatNameOneServerAreResetOneAfterAnother) {
  const std::string turns = "AABBCABCCABCBC";
  std::vector<std::unique_ptr<PgCluster>> servers;
  for (int k = 0; k < 3; ++k) servers.push_back(faults::StartSeededInstance());
  for (size_t i = 0; i < kTestInstances.size(); ++i) {
    const PgCluster& server = *servers[turns[i % turns.size()] - 'A'];
    settings()[kTestInstances[i].portKey] = std::string(i % 3, '0') + server.PortText();
  }
  std::vector<std::string> oneByOne;
  const std::string runs[] = {"1", "2", kAllAtOnce};
  for (const std::string& jobs : runs) {
    SCOPED_TRACE("--jobs " + jobs);
    for (auto& s : servers) {
      seed(*s, jobs == runs[0]);
      ASSERT_EQ(testsupport::StateOf(*s), kSeededWithTestdb);
    }
    testsupport::RunResult r = testsupport::Run(prepare(jobs));

    faults::ExpectEndedRun(r, 0);
    if (jobs == runs[0]) {
      oneByOne = StageLines(r);
      const size_t completes = std::ranges::count_if(
          oneByOne, [](const std::string& l) { return l.starts_with("msg=\"test PG container reset complete\""); });
      EXPECT_EQ(completes, kTestInstances.size()) << r.out;
    } else {
      EXPECT_EQ(StageLines(r), oneByOne);
    }
    for (auto& s : servers) EXPECT_EQ(testsupport::StateOf(*s), kResetInstance);
  }
}

// Three servers, each named by a run of ports and each with a session on
// template1, so the first reset of each fails at CREATE DATABASE. The
// three statements meet on their way, so all three fail at once: the
// first in table order is the run's error, the two others are warned of.
TEST_F(ParallelFaults, ThreeInstancesFailingAtOnceAreEachReported) {
  testsupport::Meeting creates(3, kBound);
  std::vector<std::unique_ptr<PgCluster>> servers;
  std::vector<std::unique_ptr<testsupport::PgSession>> sessions;
  std::vector<std::unique_ptr<testsupport::TcpProxy>> proxies;
  for (int k = 0; k < 3; ++k) {
    servers.push_back(faults::StartSeededInstance());
    sessions.push_back(servers.back()->OpenSession("template1"));
    proxies.push_back(std::make_unique<testsupport::TcpProxy>(
        servers.back()->Port(),
        testsupport::ProxyTrigger{"CREATE DATABASE \"testdb\"", 1, [&](testsupport::TcpProxy&) { (void)creates.Arrive(); }}));
  }
  // Three runs of the table, none longer than the first (5, 5 and 4).
  const size_t run = (kInstanceCount + 2) / 3;
  const size_t firsts[] = {0, run, 2 * run};
  for (size_t i = 0; i < kInstanceCount; ++i) settings()[kTestInstances[i].portKey] = proxies[i / run]->PortText();
  testsupport::RunResult r = testsupport::Run(prepare(kAllAtOnce));

  faults::ExpectFailedRun(r);
  auto failure = [&](int k) {
    const std::string port = proxies[k]->PortText();
    return "PG " + std::string(kTestInstances[firsts[k]].label) + " on 127.0.0.1:" + port +
           ": create database testdb: ERROR:  source database \\\"template1\\\" is being accessed by other users";
  };
  std::vector<std::string> want = Concat(kValkeyLines, {kResettingMeta, kMetaComplete});
  for (int k = 0; k < 3; ++k) {
    want.push_back(SlotDropped(firsts[k], proxies[k]->PortText()));
    if (k > 0) {
      want.push_back("msg=\"test PG container reset failed\"" + InstanceFields(firsts[k], proxies[k]->PortText()) +
                     " error=\"" + failure(k) + "\"");
    }
  }
  want.push_back("msg=\"failed to reset test PG containers\" error=\"" + failure(0) + "\"");
  EXPECT_EQ(StageLines(r), want);
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(proxies[k]->Triggered()) << k;
    EXPECT_EQ(proxies[k]->Connections(), 1) << "a later port of the server was reset: " << k;
    EXPECT_EQ(testsupport::StateOf(*servers[k]),
              (testsupport::InstanceState{"postgres", "leftover_role,postgres,testuser", ""}));
  }
}

// The first instance's server gets its first statement about slots and
// never answers it: the proxy in front holds the connection until the
// test ends, so no cancel can end the statement either. The other
// thirteen name one server, reset one after another. Once all thirteen
// are done, a SIGINT: their lines come out at once, in table order, so a
// second signal, which ends the run there, loses none of them.
TEST_F(ParallelFaults, AnInterruptWritesTheLinesOfTheInstancesDone) {
  std::unique_ptr<PgCluster> hung = faults::StartSeededInstance();
  std::promise<void> over;
  std::shared_future<void> release = over.get_future().share();
  testsupport::TcpProxy proxy(hung->Port(),
                              {"dumpvault_basebackup_", 1, [release](testsupport::TcpProxy&) { release.wait_for(kHold); }});
  // Released when the test is over, whichever way it ends, and only then.
  struct ReleaseAtEnd {
    std::promise<void>& over;
    ~ReleaseAtEnd() { over.set_value(); }
  } releaseAtEnd{over};
  testsupport::PgClusterOptions options = faults::ClusterOptions();
  options.settings.push_back("log_disconnections = on");
  std::unique_ptr<PgCluster> server = faults::StartSeededInstance(options);
  faults::SetInstancePorts(settings(), server->PortText());
  settings()["TEST_LOGICAL_POSTGRES_12_PORT"] = proxy.PortText();
  testsupport::RunOptions run = prepare("2");
  // The second signal ends the process at once, by design with the walk's
  // threads not joined: under ThreadSanitizer that is no fault to report.
  run.env["TSAN_OPTIONS"] = "report_thread_leaks=0";
  faults::RunningCommand command(run);
  auto resetsDone = [&] {
    size_t ended = 0;
    for (const std::string& line : testsupport::Lines(server->ServerLog())) {
      ended += line.find("disconnection:") != std::string::npos && line.find("user=testuser") != std::string::npos;
    }
    return ended >= kTestInstances.size() - 1;
  };
  ASSERT_TRUE(waitFor(resetsDone)) << server->ServerLog();
  ASSERT_TRUE(proxy.Triggered());
  command.Signal(SIGINT);
  const std::string port = server->PortText();
  const std::string last = ResetComplete(kTestInstances.size() - 1, port);
  EXPECT_TRUE(waitFor([&] { return command.OutputSoFar().find(last) != std::string::npos; }))
      << "the lines of the instances done were not written";
  EXPECT_TRUE(command.WaitTaken(SIGINT, kBound));
  command.Signal(SIGINT);
  testsupport::RunResult r = command.Wait();

  faults::ExpectEndedRun(r, 130);
  EXPECT_EQ(StageLines(r),
            Concat(Concat(kValkeyLines, {kResettingMeta, kMetaComplete}), faults::SeededResetLines(port, 1)));
}


// Twelve leftover databases on one server that every port names, "leftover"
// first and d01 to d11 after it. The first instance drops them on up to
// --jobs connections (the walk's one thread holds one, and lends the rest),
// the later ones find only the testdb of the one before.
struct DropsCase {
  const char* name;
  std::string jobs;
  std::vector<std::string> settings;  // of the server
  size_t locked;                      // d01 on, locked until the test ends
  int waiting;                        // a SIGINT once as many drops wait on their locks; 0: none
  std::string warn;                   // the WARN of the connections refused, if any
};

const std::string kTooMany =
    R"(msg="could not open more connections to drop databases" pg_label=logical-12 port=PORT connections=2 )"
    R"(error="ping: connection to server at \"127.0.0.1\", port PORT failed: FATAL:  sorry, too many clients already")";

const DropsCase kDropsCases[] = {
    {"one by one, room for all", "1", {"max_connections = 2", "superuser_reserved_connections = 0"}, 0, 0, ""},
    {"two connections for four", "4", {"max_connections = 2", "superuser_reserved_connections = 0"}, 0, 0, kTooMany},
    {"an interrupt while one drop waits", "1", {}, 4, 1, ""},
    {"an interrupt while four drops wait", "4", {}, 4, 4, ""},
};

std::string withPort(std::string line, const std::string& port) {
  for (size_t at = line.find("PORT"); at != std::string::npos; at = line.find("PORT")) line.replace(at, 4, port);
  return line;
}

// Each as one by one: a server that takes fewer connections than --jobs
// still has every instance reset, on the connections it takes, with one
// WARN; an interrupt while drops wait on their locks cancels them after
// the delay, and no further drop starts.
TEST_F(ParallelFaults, AnInstancesDropsRunOnTheConnectionsItGets) {
  for (const DropsCase& c : kDropsCases) {
    SCOPED_TRACE(c.name);
    testsupport::PgClusterOptions options = faults::ClusterOptions();
    options.settings = c.settings;
    std::unique_ptr<PgCluster> server = faults::StartSeededInstance(options);
    std::vector<std::string> dbs = {"leftover"};
    for (int i = 1; i <= 11; ++i) {
      dbs.push_back((i < 10 ? "d0" : "d") + std::to_string(i));
      server->Exec("CREATE DATABASE " + dbs.back());
    }
    ASSERT_EQ(server->Query("SELECT datname FROM pg_database WHERE NOT datistemplate AND datname <> 'postgres'"), dbs);
    std::unique_ptr<testsupport::PgSession> holder;
    if (c.locked > 0) holder = server->LockDatabases({dbs.begin() + 1, dbs.begin() + 1 + c.locked});
    const std::string port = server->PortText();
    faults::SetInstancePorts(settings(), port);
    faults::RunningCommand command(prepare(c.jobs));
    if (c.waiting > 0) {
      ASSERT_TRUE(waitFor([&] { return server->DatabaseLockWaits() == c.waiting; })) << command.OutputSoFar();
      command.Signal(SIGINT);
    }
    testsupport::RunResult r = command.Wait();

    std::vector<std::string> want = Concat(kValkeyLines, {kResettingMeta, kMetaComplete, SlotDropped(0, port)});
    if (c.waiting > 0) {
      faults::ExpectEndedRun(r, 130);
      want.push_back("msg=interrupted signal=SIGINT");
      EXPECT_EQ(StageLines(r), want);
      std::string left;  // all but the first, which was dropped before the locked ones
      for (size_t i = 1; i < dbs.size(); ++i) left += dbs[i] + ",";
      EXPECT_EQ(testsupport::StateOf(*server),
                (testsupport::InstanceState{left + "postgres", "leftover_role,postgres,testuser", ""}));
      continue;
    }
    faults::ExpectEndedRun(r, 0);
    if (!c.warn.empty()) want.push_back(withPort(c.warn, port));
    want.push_back(ResetComplete(0, port));
    for (size_t i = 1; i < kTestInstances.size(); ++i) want.push_back(ResetComplete(i, port));
    EXPECT_EQ(StageLines(r), want);
    EXPECT_EQ(testsupport::StateOf(*server), kResetInstance);
  }
}

}  // namespace
