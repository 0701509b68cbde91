#include "runs/seeded_servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace cleanup::testing {
namespace {

using testsupport::PgCluster;
using namespace std::chrono_literals;

// Every session but the harness's own: one a test held (a replication
// client holds its slot active, one on template1 stops CREATE DATABASE),
// or the command's, whose server process may still be ending after its
// client left.
constexpr const char* kOtherSessions =
    " FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND backend_type IN ('client backend', 'walsender')";

// The slots and roles of the seeded state, put back and the rest dropped.
// The slots go first: a logical slot holds its database.
constexpr const char* kSeedSlotsAndRoles = R"(DO $$
DECLARE r record;
BEGIN
  FOR r IN SELECT slot_name FROM pg_replication_slots
           WHERE slot_name NOT IN ('dumpvault_slot_1', 'keep_me') OR slot_type <> 'physical' LOOP
    PERFORM pg_drop_replication_slot(r.slot_name);
  END LOOP;
  FOR r IN SELECT rolname FROM pg_roles
           WHERE rolname NOT LIKE 'pg\_%' AND rolname NOT IN ('postgres', 'testuser', 'leftover_role') LOOP
    EXECUTE format('DROP ROLE %I', r.rolname);
  END LOOP;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'leftover_role') THEN CREATE ROLE leftover_role; END IF;
  IF NOT EXISTS (SELECT FROM pg_replication_slots WHERE slot_name = 'dumpvault_slot_1') THEN
    PERFORM pg_create_physical_replication_slot('dumpvault_slot_1');
  END IF;
  IF NOT EXISTS (SELECT FROM pg_replication_slots WHERE slot_name = 'keep_me') THEN
    PERFORM pg_create_physical_replication_slot('keep_me');
  END IF;
END $$)";

testsupport::PgClusterOptions loggedOptions() {
  testsupport::PgClusterOptions logged;
  logged.settings = {"log_statement = 'all'", "max_prepared_transactions = 2"};
  return logged;
}

std::unique_ptr<PgCluster> startInstance() {
  std::unique_ptr<PgCluster> c = PgCluster::Start(loggedOptions());
  try {
    c->Exec("CREATE ROLE testuser LOGIN SUPERUSER PASSWORD $pw$" + std::string(kInstancePassword) + "$pw$");
  } catch (const std::exception&) {
    // The error quotes the statement, password and all.
    throw std::runtime_error("cannot create testuser on a test instance");
  }
  c->Exec("CREATE DATABASE leftover");
  c->Exec("CREATE ROLE leftover_role; SELECT pg_create_physical_replication_slot('dumpvault_slot_1'), "
          "pg_create_physical_replication_slot('keep_me')");
  return c;
}

void seedMetadata(const PgCluster& c) {
  c.Exec("CREATE DATABASE meta");
  c.Exec("CREATE TABLE records(id int)", "meta");
}

std::unique_ptr<testsupport::RedisServer> startValkey() {
  testsupport::RedisServerOptions options;
  options.requirePass = kValkeyPassword;
  auto valkey = std::make_unique<testsupport::RedisServer>(options);
  valkey->Command({"SET", "cached", "1"});
  return valkey;
}

// Ends the other sessions and waits until their server processes are gone;
// false when one is still there after ten seconds. Each statement of the
// harness is a connection of its own, and connections are most of what a
// reset costs: the ending and the first look share one.
bool endOtherSessions(const PgCluster& c) {
  const std::string others(kOtherSessions);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (std::string query = "SELECT count(pg_terminate_backend(pid))" + others;
       c.QueryOne(query) != "0"; query = "SELECT count(*)" + others) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs the statements before (whose results are not needed), then drops
// every database but the templates, postgres and kept (a plain name, or
// none); returns whether kept is there.
bool dropDatabasesBut(const PgCluster& c, const std::string& kept, const std::string& before = "") {
  bool found = false;
  for (const std::string& drop : c.Query(before + "SELECT CASE WHEN datname = '" + kept +
                                         "' THEN '' ELSE format('DROP DATABASE %I WITH (FORCE)', datname) END "
                                         "FROM pg_database WHERE NOT datistemplate AND datname <> 'postgres'")) {
    found = found || drop.empty();
    if (!drop.empty()) c.Exec(drop);
  }
  return found;
}

// Resets an instance in place; false when it is not running or holds what
// a reset does not undo.
bool reseedInstance(const PgCluster& c) try {
  if (c.QueryOne("SELECT (SELECT count(*) FROM pg_prepared_xacts) + (SELECT count(*) FROM pg_subscription)") != "0") {
    return false;
  }
  if (!endOtherSessions(c)) return false;
  if (!dropDatabasesBut(c, "leftover", std::string(kSeedSlotsAndRoles) + ";\n")) c.Exec("CREATE DATABASE leftover");
  return testsupport::StateOf(c) == kSeeded;
} catch (const std::exception&) {
  return false;
}

// The metadata database is created anew each time: it is small, and a run
// or a test may have changed anything in it.
bool reseedMetadata(const PgCluster& c) try {
  if (!endOtherSessions(c)) return false;
  dropDatabasesBut(c, "");
  seedMetadata(c);
  return true;
} catch (const std::exception&) {
  return false;
}

bool reseedValkey(testsupport::RedisServer& valkey) try {
  return valkey.Command({"SELECT", "0"}) == "OK" && valkey.Command({"FLUSHALL"}) == "OK" &&
         valkey.Command({"SET", "cached", "1"}) == "OK";
} catch (const std::exception&) {
  return false;
}

// Stops the servers once the last test has run, before the process ends.
class StopAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override { StopServers(); }
};

const ::testing::Environment* const kStopAtTheEnd = ::testing::AddGlobalTestEnvironment(new StopAtTheEnd);

}  // namespace

SeededServers& SharedServers() {
  static SeededServers servers;
  return servers;
}

void SeedServers() {
  SeededServers& s = SharedServers();
  s.instances.resize(testsupport::kTestInstances.size());
  // The resets are round trips to every instance's server, done side by side; a
  // replacement starts here, from the thread it must die with.
  std::vector<std::future<bool>> reseeded;
  for (const std::unique_ptr<PgCluster>& instance : s.instances) {
    reseeded.push_back(std::async(std::launch::async, [&instance] { return instance && reseedInstance(*instance); }));
  }
  for (size_t i = 0; i < s.instances.size(); ++i) {
    if (!reseeded[i].get()) {
      s.instances[i].reset();  // its port and folder go before the new one starts
      s.instances[i] = startInstance();
    }
  }
  if (s.metadata == nullptr || !reseedMetadata(*s.metadata)) {
    s.metadata.reset();
    s.metadata = PgCluster::Start(loggedOptions());
    seedMetadata(*s.metadata);
  }
  if (s.valkey == nullptr || !reseedValkey(*s.valkey)) {
    s.valkey.reset();
    s.valkey = startValkey();
  }
}

void StopServers() {
  SeededServers& s = SharedServers();
  s.instances.clear();
  s.metadata.reset();
  s.valkey.reset();
}

}  // namespace cleanup::testing
