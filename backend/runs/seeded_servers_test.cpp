// The shared servers: seeding undoes what a test did to them, and they stop
// with the process however it ends, their folders, and those of the
// fixtures a test holds, going with them.

#include "runs/seeded_servers.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;
using cleanup::testing::kSeeded;
using cleanup::testing::SeededServers;
using cleanup::testing::SeedServers;
using cleanup::testing::SharedServers;
using testsupport::kTestInstances;
using testsupport::PgCluster;
using testsupport::StateOf;
using namespace std::chrono_literals;

// The process id of the postmaster of c.
std::string serverPid(const PgCluster& c) {
  return c.QueryOne("SELECT split_part(pg_read_file('postmaster.pid'), E'\\n', 1)");
}

// Whether process pid is gone: no such process, or one that ended and
// waits for its parent to collect it.
bool gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(") ");
  return text.empty() || (end != std::string::npos && text.compare(end + 2, 1, "Z") == 0);
}

TEST(SeededServers, SeedingUndoesWhatATestDid) {
  SeedServers();
  SeededServers& s = SharedServers();
  const PgCluster& dirty = *s.instances[0];
  dirty.Exec("CREATE DATABASE \"app two\"");
  dirty.Exec("DROP DATABASE leftover");
  dirty.Exec("CREATE ROLE app_owner; DROP ROLE leftover_role");
  dirty.Exec("SELECT pg_create_logical_replication_slot('app_idle', 'test_decoding')", "app two");
  dirty.Exec("SELECT pg_drop_replication_slot('dumpvault_slot_1'), pg_create_physical_replication_slot('other')");
  auto held = dirty.HoldSlot("keep_me");
  auto onTemplate = s.instances[1]->OpenSession("template1");
  s.instances[2]->Exec("BEGIN; CREATE TABLE held(id int); PREPARE TRANSACTION 'left over'", "leftover");
  s.instances[3]->Stop();
  s.metadata->Exec("CREATE TABLE other(id int)", "meta");
  s.valkey->Command({"SET", "more", "1"});
  const std::string stoppedPort = s.instances[3]->PortText();

  SeedServers();
  for (size_t i = 0; i < kTestInstances.size(); ++i) {
    EXPECT_EQ(StateOf(*s.instances[i]), kSeeded) << kTestInstances[i].label;
    EXPECT_EQ(s.instances[i]->QueryOne("SELECT count(*) FROM pg_replication_slots WHERE active"), "0");
    EXPECT_EQ(s.instances[i]->QueryOne("SELECT count(*) FROM pg_prepared_xacts"), "0");
  }
  EXPECT_EQ(s.instances[1]->QueryOne("SELECT count(*) FROM pg_stat_activity WHERE datname = 'template1'"), "0");
  EXPECT_NE(s.instances[3]->PortText(), stoppedPort);
  EXPECT_EQ(s.metadata->Query("SELECT datname FROM pg_database WHERE NOT datistemplate ORDER BY datname"),
            (std::vector<std::string>{"meta", "postgres"}));
  EXPECT_EQ(s.metadata->Query("SELECT relname FROM pg_class WHERE relnamespace = 'public'::regnamespace", "meta"),
            std::vector<std::string>{"records"});
  EXPECT_EQ(s.valkey->Command({"KEYS", "*"}), "cached");
}

// The ways a test process ends that the test below tries, as
// SEEDED_SERVERS_END names them.
struct WayOut {
  const char* name;
  int exitCode;  // as Run reports it
};
constexpr WayOut kWaysOut[] = {
    {"fails", 1},    // a failing test: the destructors run
    {"aborts", -1},  // std::abort, as a sanitizer's report or a crash ends it: they do not
    {"killed", -1},  // SIGKILL, as a CTest timeout ends it: nothing runs
};

// A "pid folder" line of a cluster's postmaster and its folder.
void record(std::ofstream& out, const PgCluster& c) {
  out << serverPid(c) << " " << c.LogFile().parent_path().string() << "\n";
}

// A "pid folder" line of a cache server and its folder.
void record(std::ofstream& out, testsupport::RedisServer& valkey) {
  const std::vector<std::string> dir = testsupport::Lines(valkey.Command({"CONFIG", "GET", "dir"}));
  for (const std::string& line : testsupport::Lines(valkey.Command({"INFO", "server"}))) {
    if (line.starts_with("process_id:")) out << line.substr(11, line.find('\r') - 11) << " " << dir.at(1) << "\n";
  }
}

// Run in a child process by the test below: starts the shared servers and a
// cluster and a cache server of its own, writes their process ids and
// folders to the file SEEDED_SERVERS_PIDS names, one "pid folder" line
// each, and then ends the way SEEDED_SERVERS_END names.
TEST(SeededServersChild, DISABLED_StartsTheServersAndEnds) {
  const char* pidFile = std::getenv("SEEDED_SERVERS_PIDS");
  const char* end = std::getenv("SEEDED_SERVERS_END");
  if (pidFile == nullptr || end == nullptr) GTEST_SKIP() << "run by AreStoppedWhenTheProcessEnds";
  SeedServers();
  SeededServers& s = SharedServers();
  std::unique_ptr<PgCluster> own = PgCluster::Start();
  testsupport::RedisServer ownCache;
  std::ofstream pids(pidFile);
  for (const auto& instance : s.instances) record(pids, *instance);
  record(pids, *s.metadata);
  record(pids, *s.valkey);
  record(pids, *own);
  record(pids, ownCache);
  pids.close();
  if (std::string(end) == "aborts") std::abort();
  if (std::string(end) == "killed") raise(SIGKILL);
  ADD_FAILURE() << "the test fails, the servers are stopped all the same";
}

TEST(SeededServers, AreStoppedWhenTheProcessEnds) {
  for (const WayOut& way : kWaysOut) {
    SCOPED_TRACE(std::string("a test process that ") + way.name);
    testsupport::TempDir dir;
    const std::string pidFile = (dir.Path() / "pids").string();
    testsupport::RunOptions options;
    options.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                    "--gtest_filter=SeededServersChild.*"};
    options.env = {{"PATH", "/usr/bin:/bin"}, {"SEEDED_SERVERS_PIDS", pidFile}, {"SEEDED_SERVERS_END", way.name}};
    options.timeout = 120s;
    const testsupport::RunResult r = testsupport::Run(options);
    EXPECT_EQ(r.exitCode, way.exitCode) << r.out << r.err;
    std::ifstream in(pidFile);
    std::vector<std::pair<std::string, std::string>> servers;
    for (std::string pid, folder; in >> pid >> folder;) servers.emplace_back(pid, folder);
    ASSERT_EQ(servers.size(), kTestInstances.size() + 4) << r.out << r.err;
    // A server told to stop by its parent's death takes a moment to end,
    // and its folder goes after it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (const auto& [pid, folder] : servers) {
      while ((!gone(pid) || fs::exists(folder)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(gone(pid)) << "server process " << pid << " outlived the test process";
      EXPECT_FALSE(fs::exists(folder)) << folder << " outlived the test process";
    }
  }
}

}  // namespace
