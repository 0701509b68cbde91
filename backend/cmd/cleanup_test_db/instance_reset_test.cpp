#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <span>
#include <thread>

#include "cmd/cleanup_test_db/stage_test_support.h"
#include "cmd/cleanup_test_db/stages.h"
#include "cmd/cleanup_test_db/walk.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/tcp_proxy.h"

namespace cleanup {
namespace {

using testing::CapturedLog;
using testing::EnvGuard;
using testsupport::PgCluster;

constexpr const char* kPassword = "test 'pw' \"with\" \\ back=slash";

std::string literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string ident(const std::string& s) { return quoteIdentifier(s); }

class TestInstanceReset : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::PgClusterOptions options;
    options.settings = {"max_prepared_transactions = 2"};
    cluster_ = PgCluster::Start(options);
  }

  // testuser as the test environments have it: a superuser, or a plain
  // role with just enough rights to reset the instance.
  void createTestUser(bool superuser, const std::string& password = kPassword) {
    cluster_->Exec("CREATE ROLE testuser LOGIN " +
                   std::string(superuser ? "SUPERUSER" : "NOSUPERUSER CREATEDB CREATEROLE REPLICATION") +
                   " PASSWORD " + literal(password));
  }

  // The instance on port reset with the walk's connections (one by one
  // by default).
  Result<> reset(const std::string& port, ConnectionBudget& connections) {
    return resetOnePostgresContainer(capture_.log, cluster_->Host(), "logical-15", port, password_, metadata_,
                                     connections);
  }
  Result<> reset(const std::string& port) { return reset(port, oneByOne_); }
  Result<> reset() { return reset(cluster_->PortText()); }

  // The expected log line for this instance, bound attributes included.
  std::string line(const std::string& level, const std::string& msg, const std::string& attrs = "") const {
    return "level=" + level + " msg=\"" + msg + "\" pg_label=logical-15 port=" + cluster_->PortText() +
           (attrs.empty() ? "" : " " + attrs);
  }
  std::string completion() const { return line("INFO", "test PG container reset complete"); }

  std::vector<std::string> databases() const {
    return cluster_->Query("SELECT datname FROM pg_database ORDER BY datname");
  }
  std::vector<std::string> roles() const {
    return cluster_->Query("SELECT rolname FROM pg_roles WHERE rolname NOT LIKE 'pg\\_%' ORDER BY rolname");
  }
  std::vector<std::string> slots() const {
    return cluster_->Query("SELECT slot_name FROM pg_replication_slots ORDER BY slot_name");
  }

  // A slot's holder lets go of it a moment after its connection closed.
  void waitUntilNoSlotIsActive() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cluster_->QueryOne("SELECT count(*) FROM pg_replication_slots WHERE active") != "0") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited 10 s for the slot's holder to let go";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::unique_ptr<PgCluster> cluster_;
  CapturedLog capture_;
  MetadataServer metadata_;  // none unless a test learns one
  std::string password_ = kPassword;  // the instance password the reset is handed
  ConnectionBudget oneByOne_{1};       // the walk one by one's: the step keeps to its own connection
};

TEST_F(TestInstanceReset, NothingToCleanWritesOnlyTheCompletionLine) {
  createTestUser(true);
  auto builtIn = cluster_->Query("SELECT rolname FROM pg_roles ORDER BY rolname");
  auto r = reset();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(capture_.sink->Lines(), std::vector<std::string>{completion()});
  EXPECT_EQ(databases(), (std::vector<std::string>{"postgres", "template0", "template1", "testdb"}));
  EXPECT_EQ(cluster_->Query("SELECT rolname FROM pg_roles ORDER BY rolname"), builtIn);
}

TEST_F(TestInstanceReset, DropsEveryUserDatabaseWhateverItsNameAndSessions) {
  createTestUser(true);
  const std::vector<std::string> names = {"testdb", "it's", "a\"b", "back\\'slash", "with  spaces"};
  for (const std::string& name : names) cluster_->Exec("CREATE DATABASE " + ident(name));
  cluster_->Exec("CREATE TABLE leftover(id int)", "testdb");
  cluster_->Exec("CREATE DATABASE tmpl_keep IS_TEMPLATE true");
  auto quoteSession = cluster_->OpenSession("it's");
  auto backslashSession = cluster_->OpenSession("back\\'slash");

  auto r = reset();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(capture_.sink->Lines(), std::vector<std::string>{completion()});
  EXPECT_EQ(databases(), (std::vector<std::string>{"postgres", "template0", "template1", "testdb", "tmpl_keep"}));
  EXPECT_EQ(cluster_->Query("SELECT relname FROM pg_class WHERE relname = 'leftover'", "testdb"),
            std::vector<std::string>{});
}

TEST_F(TestInstanceReset, DropsRolesButTheKeptOnes) {
  createTestUser(true);
  for (const char* role : {"owner_role", "quote\"role", "o'neil", "pgadmin", "pgXadmin", "stuck"}) {
    cluster_->Exec("CREATE ROLE " + ident(role));
  }
  cluster_->Exec("CREATE TABLE owned(id int); ALTER TABLE owned OWNER TO owner_role; "
                 "GRANT SELECT ON owned TO \"o'neil\"");
  // Objects in another database that is kept cannot be reassigned from
  // here, so this role's drop fails.
  cluster_->Exec("CREATE TABLE stuck_table(id int); ALTER TABLE stuck_table OWNER TO stuck", "template1");
  auto builtIn = cluster_->Query("SELECT rolname FROM pg_roles WHERE rolname LIKE 'pg\\_%' ORDER BY rolname");
  ASSERT_FALSE(builtIn.empty());

  auto r = reset();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(capture_.sink->Lines(),
            (std::vector<std::string>{
                line("WARN", "could not drop role",
                     "role=stuck error=\"ERROR:  role \\\"stuck\\\" cannot be dropped because some objects depend on it\""),
                completion(),
            }));
  EXPECT_EQ(roles(), (std::vector<std::string>{"postgres", "stuck", "testuser"}));
  EXPECT_EQ(cluster_->Query("SELECT rolname FROM pg_roles WHERE rolname LIKE 'pg\\_%' ORDER BY rolname"), builtIn);
  EXPECT_EQ(cluster_->QueryOne("SELECT tableowner FROM pg_tables WHERE tablename = 'owned'"), "testuser");
}

TEST_F(TestInstanceReset, ListsRolesWhenBackslashesAreEscapes) {
  // Servers that still read backslashes in string literals as escapes.
  createTestUser(true);
  cluster_->Exec("ALTER ROLE testuser SET standard_conforming_strings = off");
  for (const char* role : {"pgadmin", "pgXadmin", "back\\slash", "o'neil"}) cluster_->Exec("CREATE ROLE " + ident(role));
  auto builtIn = cluster_->Query("SELECT rolname FROM pg_roles WHERE rolname LIKE 'pg\\_%' ORDER BY rolname");

  auto r = reset();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(capture_.sink->Lines(), std::vector<std::string>{completion()});
  EXPECT_EQ(roles(), (std::vector<std::string>{"postgres", "testuser"}));
  EXPECT_EQ(cluster_->Query("SELECT rolname FROM pg_roles WHERE rolname LIKE 'pg\\_%' ORDER BY rolname"), builtIn);
}

TEST_F(TestInstanceReset, DropsTheBackupServiceSlotsOnly) {
  createTestUser(true);
  // Slot names are lower case; the patterns' underscores match any
  // character, so dumpvaultxsloty1 counts as one of the service's slots.
  for (const char* slot : {"dumpvault_slot_1", "keep_me", "dumpvault_basebackup_2", "dumpvaultxsloty1"}) {
    cluster_->Exec("SELECT pg_create_physical_replication_slot(" + literal(slot) + ")");
  }
  cluster_->Exec("SELECT pg_create_logical_replication_slot('dumpvault_slot_logical', 'test_decoding')");

  auto r = reset();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(capture_.sink->Lines(), (std::vector<std::string>{
                                        line("INFO", "dropped leftover replication slot", "slot_name=dumpvault_slot_1"),
                                        line("INFO", "dropped leftover replication slot", "slot_name=dumpvault_basebackup_2"),
                                        line("INFO", "dropped leftover replication slot", "slot_name=dumpvaultxsloty1"),
                                        line("INFO", "dropped leftover replication slot", "slot_name=dumpvault_slot_logical"),
                                        completion(),
                                    }));
  EXPECT_EQ(slots(), std::vector<std::string>{"keep_me"});
}

TEST_F(TestInstanceReset, SlotsHeldByPgReceivewalAreDroppedByTheStageOnceItLetsGo) {
  createTestUser(true);
  const std::vector<std::string> names = {"dumpvault_slot_1", "dumpvault_basebackup_2", "dumpvault_slot_3"};
  std::vector<std::unique_ptr<testsupport::WalReceiver>> holders;
  for (const std::string& slot : names) {
    cluster_->Exec("SELECT pg_create_physical_replication_slot(" + literal(slot) + ")");
    holders.push_back(cluster_->ReceiveWal(slot));
  }

  auto r = reset();
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> want;
  for (const std::string& slot : names) want.push_back(line("INFO", "dropped leftover replication slot", "slot_name=" + slot));
  want.push_back(completion());
  EXPECT_EQ(capture_.sink->Lines(), want);
  EXPECT_EQ(slots(), std::vector<std::string>{});
}

// A logical slot in a database the reset drops, taken by a client only
// after the reset ended the database's sessions, so that its holder is
// still there when the reset has waited out the sessions: the reset waits
// for the slot to be let go before it drops the database. The client takes
// the slot when the reset first asks for sessions left, and lets go of it
// when the reset first asks for active slots; two proxies in a row, one for
// each. Without that wait the drop meets "being used by an active logical
// replication slot".
TEST_F(TestInstanceReset, ALogicalSlotTakenAfterTheSessionsEndedIsWaitedForBeforeTheDrop) {
  createTestUser(true);
  cluster_->Exec("CREATE DATABASE leftover");
  cluster_->Exec("SELECT pg_create_logical_replication_slot('held_logical', 'test_decoding')", "leftover");
  auto session = cluster_->OpenSession("leftover");  // so that the reset ends a session there and then waits
  std::unique_ptr<testsupport::PgSession> holder;
  auto letGo = [&](testsupport::TcpProxy&) {
    holder.reset();
    waitUntilNoSlotIsActive();
  };
  auto take = [&](testsupport::TcpProxy&) { holder = cluster_->HoldLogicalSlot("held_logical", "leftover"); };
  testsupport::TcpProxy releasing(cluster_->Port(), {"WHERE database = $1 AND active", 1, letGo});
  testsupport::TcpProxy taking(releasing.Port(), {"SELECT datname FROM pg_stat_activity", 1, take});
  auto r = reset(taking.PortText());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(releasing.Triggered()) << "the reset did not wait for the slot";
  EXPECT_EQ(databases(), (std::vector<std::string>{"postgres", "template0", "template1", "testdb"}));
  EXPECT_EQ(slots(), std::vector<std::string>{});
}

TEST_F(TestInstanceReset, AnActiveSlotWarnsAndTheResetGoesOn) {
  // A plain testuser cannot end the superuser's streaming session, so the
  // slot it holds stays active and its drop fails.
  createTestUser(false);
  cluster_->Exec("SELECT pg_create_physical_replication_slot('dumpvault_slot_active')");
  cluster_->Exec("SELECT pg_create_physical_replication_slot('dumpvault_slot_idle')");
  cluster_->Exec("CREATE DATABASE leftover OWNER testuser");
  auto holder = cluster_->HoldSlot("dumpvault_slot_active");

  auto r = reset();
  ASSERT_TRUE(r) << r.error().Text();
  const std::string pid = std::to_string(holder->BackendPid());
  EXPECT_EQ(capture_.sink->Lines(),
            (std::vector<std::string>{
                line("WARN", "could not drop replication slot",
                     "slot_name=dumpvault_slot_active error=\"ERROR:  replication slot \\\"dumpvault_slot_active\\\" is "
                     "active for PID " + pid + "\""),
                line("INFO", "dropped leftover replication slot", "slot_name=dumpvault_slot_idle"),
                completion(),
            }));
  EXPECT_EQ(slots(), std::vector<std::string>{"dumpvault_slot_active"});
  EXPECT_EQ(databases(), (std::vector<std::string>{"postgres", "template0", "template1", "testdb"}));
}

// The slot list breaking after its first row stops the reset with the
// server's error before any slot is dropped: a list cut short is no list.
// testuser reads the slots through a view of its own that fails at the
// second one, its schema coming before the catalog on testuser's path.
TEST_F(TestInstanceReset, ASlotListThatBreaksAfterItsFirstRowStopsTheReset) {
  createTestUser(true);
  for (const char* slot : {"dumpvault_slot_1", "dumpvault_slot_2"}) {
    cluster_->Exec("SELECT pg_create_physical_replication_slot(" + literal(slot) + ")");
  }
  cluster_->Exec("CREATE DATABASE leftover");
  cluster_->Exec("CREATE SCHEMA shadow; "
                 "CREATE FUNCTION shadow.readable(slot name) RETURNS name LANGUAGE plpgsql AS $$BEGIN "
                 "IF slot = 'dumpvault_slot_2' THEN RAISE EXCEPTION 'slot % cannot be read', slot; END IF; "
                 "RETURN slot; END$$; "
                 "CREATE VIEW shadow.pg_replication_slots AS SELECT shadow.readable(slot_name) AS slot_name, "
                 "active, active_pid FROM pg_catalog.pg_replication_slots; "
                 "ALTER ROLE testuser SET search_path = shadow, pg_catalog");

  auto r = reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "drop dumpvault replication slots: ERROR:  slot dumpvault_slot_2 cannot be read");
  EXPECT_EQ(capture_.sink->Lines(), std::vector<std::string>{});
  EXPECT_EQ(slots(), (std::vector<std::string>{"dumpvault_slot_1", "dumpvault_slot_2"}));
  EXPECT_EQ(databases(), (std::vector<std::string>{"leftover", "postgres", "template0", "template1"}));
}

TEST_F(TestInstanceReset, ABusyDatabaseThatCannotBeFreedStopsTheReset) {
  createTestUser(false);
  cluster_->Exec("CREATE DATABASE busy OWNER testuser");
  cluster_->Exec("CREATE DATABASE later OWNER testuser");
  cluster_->Exec("CREATE ROLE leftover_role");
  auto session = cluster_->OpenSession("busy");

  auto r = reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "drop database busy: ERROR:  database \"busy\" is being accessed by other users");
  EXPECT_EQ(capture_.sink->Lines(),
            std::vector<std::string>{line("WARN", "could not terminate connections to DB",
                                          "db=busy error=\"ERROR:  must be a superuser to terminate superuser process\"")});
  EXPECT_EQ(databases(), (std::vector<std::string>{"busy", "later", "postgres", "template0", "template1"}));
  EXPECT_EQ(roles(), (std::vector<std::string>{"leftover_role", "postgres", "testuser"}));
}

TEST_F(TestInstanceReset, LoginFailuresStopAtThePingAndChangeNothing) {
  createTestUser(true);
  cluster_->Exec("CREATE DATABASE keep_db");
  const std::string port = cluster_->PortText();
  const std::string closedPort = std::to_string(testsupport::FreePort());
  const std::string wrong = "wrong 'pw' = \\";
  struct Case {
    std::string name;
    std::optional<std::string> password;
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      {"wrong password", wrong, port,
       "ping: connection to server at \"127.0.0.1\", port " + port +
           " failed: FATAL:  password authentication failed for user \"testuser\""},
      {"no password at all", std::nullopt, port,
       "ping: connection to server at \"127.0.0.1\", port " + port + " failed: fe_sendauth: no password supplied"},
      {"closed port", kPassword, closedPort,
       "ping: connection to server at \"127.0.0.1\", port " + closedPort +
           " failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?"},
  };
  testsupport::TempDir home;
  EnvGuard noPassFile("PGPASSFILE", (home.Path() / "none").c_str());
  EnvGuard noPgPassword("PGPASSWORD", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_ = CapturedLog();
    password_ = c.password.value_or("");
    auto r = reset(c.port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(r.error().Text().find(wrong), std::string::npos);
    EXPECT_EQ(capture_.sink->Lines(), std::vector<std::string>{});
    EXPECT_EQ(databases(), (std::vector<std::string>{"keep_db", "postgres", "template0", "template1"}));
  }
}

TEST_F(TestInstanceReset, APasswordWithBlanksQuotesAndBackslashesLogsIn) {
  const std::string password = "a b 'c' \"d\" \\e\\' =f= host=elsewhere";
  createTestUser(true, password);
  password_ = password;
  auto r = reset();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(capture_.sink->Lines(), std::vector<std::string>{completion()});
  EXPECT_EQ(capture_.sink->Text().find(password), std::string::npos);
}

TEST(InstancePort, IsDecimalDigitsFrom1To65535) {
  for (const char* port : {"1", "5432", "65535", "00080"}) {
    auto r = checkInstancePort(port);
    EXPECT_TRUE(r) << port << ": " << r.error().Text();
  }
  const std::pair<std::string, std::string> refused[] = {
      {"", R"(invalid port "")"},
      {"0", R"(invalid port "0")"},
      {"65536", R"(invalid port "65536")"},
      {"99999", R"(invalid port "99999")"},
      {"112636", R"(invalid port "112636")"},
      {"99999999999999999999", R"(invalid port "99999999999999999999")"},
      {"abc", R"(invalid port "abc")"},
      {"+5432", R"(invalid port "+5432")"},
      {"-1", R"(invalid port "-1")"},
      {" 5432", R"(invalid port " 5432")"},
      {"5432 ", R"(invalid port "5432 ")"},
      {"5432\n", R"(invalid port "5432\n")"},
      {"0x1538", R"(invalid port "0x1538")"},
      {"5432,5433", R"(invalid port "5432,5433")"},
  };
  for (const auto& [port, error] : refused) {
    auto r = checkInstancePort(port);
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error().Text(), error);
  }
}

TEST_F(TestInstanceReset, ARefusedPortConnectsNowhere) {
  createTestUser(true);
  cluster_->Exec("CREATE DATABASE keep_db");
  for (const std::string port : {"abc", "99999", "0", ""}) {
    capture_ = CapturedLog();
    auto r = reset(port);
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error().Text(), "invalid port \"" + port + "\"");
    EXPECT_EQ(capture_.sink->Lines(), std::vector<std::string>{});
  }
  EXPECT_EQ(databases(), (std::vector<std::string>{"keep_db", "postgres", "template0", "template1"}));
}

// The metadata database on this very instance, reached by another name:
// it is kept, and everything else is reset as usual.
TEST_F(TestInstanceReset, KeepsTheMetadataDatabaseOnItsServer) {
  createTestUser(true);
  std::string dsn = cluster_->Dsn("meta");
  dsn.replace(dsn.find("host=127.0.0.1"), 14, "host=localhost");
  config::EnvVariables env;
  env.DatabaseDsn = dsn;
  ASSERT_TRUE(resetMetadataDb(capture_.log, env, metadata_));
  cluster_->Exec("CREATE TABLE records(id int)", "meta");
  cluster_->Exec("CREATE DATABASE leftover");
  cluster_->Exec("CREATE ROLE leftover_role; "
                 "SELECT pg_create_physical_replication_slot('dumpvault_slot_1')");
  capture_ = CapturedLog();

  auto r = reset();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(capture_.sink->Lines(),
            (std::vector<std::string>{line("INFO", "dropped leftover replication slot", "slot_name=dumpvault_slot_1"),
                                      line("WARN", "metadata DB is on this test PG container, kept", "db=meta"),
                                      completion()}));
  EXPECT_EQ(databases(), (std::vector<std::string>{"meta", "postgres", "template0", "template1", "testdb"}));
  EXPECT_EQ(cluster_->Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta"),
            std::vector<std::string>{"records"});
  EXPECT_EQ(roles(), (std::vector<std::string>{"postgres", "testuser"}));
  EXPECT_EQ(slots(), std::vector<std::string>{});
}


using namespace std::chrono_literals;
constexpr auto kBound = 60s;  // for what a test waits on, so that it cannot hang

// The drops of one instance on the connections a walk lends: the server
// runs them side by side, and what they write and return is what the
// drops one by one write and return.
class ParallelDrops : public TestInstanceReset {
 protected:
  // Twelve leftover databases, two of them warn_*, whose sessions testuser
  // cannot look at: it reads pg_stat_activity through a view of its own
  // that fails for those, so each gives a WARN and its drop goes on.
  // Returns them in the server's order, the order of the drops.
  std::vector<std::string> leftovers() {
    cluster_->Exec("CREATE SCHEMA IF NOT EXISTS shadow; "
                   "CREATE OR REPLACE FUNCTION shadow.refuse(db name) RETURNS int LANGUAGE plpgsql AS $$BEGIN "
                   "RAISE EXCEPTION 'sessions of % cannot be read', db; END$$; "
                   "CREATE OR REPLACE VIEW shadow.pg_stat_activity AS "
                   "SELECT datname, pid FROM pg_catalog.pg_stat_activity UNION ALL "
                   "SELECT datname, shadow.refuse(datname) FROM pg_catalog.pg_database WHERE datname LIKE 'warn\\_%'; "
                   "ALTER ROLE testuser SET search_path = shadow, pg_catalog");
    for (const char* name : {"d00", "d01", "warn_a", "d03", "d04", "d05", "d06", "warn_b", "d08", "d09", "d10", "d11"}) {
      cluster_->Exec(std::string("CREATE DATABASE ") + name);
    }
    return cluster_->Query("SELECT datname FROM pg_database WHERE NOT datistemplate AND datname <> 'postgres'");
  }

  std::string warnLine(const std::string& db) const {
    return line("WARN", "could not terminate connections to DB",
                "db=" + db + " error=\"ERROR:  sessions of " + db + " cannot be read\"");
  }
  std::vector<std::string> warnLines(const std::vector<std::string>& dbs) const {
    std::vector<std::string> out;
    for (const std::string& db : dbs) {
      if (db.starts_with("warn_")) out.push_back(warnLine(db));
    }
    return out;
  }

  // Holds a lock on each of dbs, which their drops wait for, until
  // release() holds (or kBound has passed), on a thread of its own; the
  // future tells whether release() came to hold.
  std::future<bool> holdLocks(const std::vector<std::string>& dbs, std::function<bool()> release) {
    std::shared_ptr<testsupport::PgSession> holder = cluster_->LockDatabases(dbs);
    return std::async(std::launch::async, [this, holder, release] {
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      bool met = false;
      while (!(met = release()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      cluster_->Exec("SELECT pg_cancel_backend(" + std::to_string(holder->BackendPid()) + ")");
      return met;
    });
  }

  // How often the server has logged the error text so far.
  size_t refusals(const std::string& text) const {
    const std::string log = cluster_->ServerLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

struct DropsCase {
  const char* name;
  int size;      // of the walk's budget
  int free;      // of it, lent to this instance
  int atOnce;    // the drops waiting on their locks at once before those go
};

const DropsCase kDropsCases[] = {
    {"one by one", 1, 0, 1},
    {"shared, with nothing to lend", 4, 0, 1},
    {"three lent", 4, 3, 3},
    {"more to lend than databases", 14, 13, 3},
};

int takeAll(ConnectionBudget& connections) {
  int taken = 0;
  while (connections.TryTake()) ++taken;
  return taken;
}

// Three databases locked from the start: their drops wait, on as many
// connections at once as were lent, while the others go on; every
// database is dropped, with the lines of the drops one by one, and every
// connection lent is given back.
TEST_F(ParallelDrops, DropOnTheConnectionsLentWithTheLinesOfTheDropsOneByOne) {
  createTestUser(true);
  for (const DropsCase& c : kDropsCases) {
    SCOPED_TRACE(c.name);
    capture_ = CapturedLog();
    const std::vector<std::string> dbs = leftovers();
    ConnectionBudget connections(c.size);
    for (int i = 0; i < c.size - c.free; ++i) ASSERT_TRUE(connections.TryTake());
    std::future<bool> met = holdLocks({dbs[1], dbs[2], dbs[3]}, [&] { return cluster_->DatabaseLockWaits() == c.atOnce; });

    auto r = reset(cluster_->PortText(), connections);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(met.get()) << "the drops did not wait at once";
    std::vector<std::string> want = warnLines(dbs);
    want.push_back(completion());
    EXPECT_EQ(capture_.sink->Lines(), want);
    EXPECT_EQ(databases(), (std::vector<std::string>{"postgres", "template0", "template1", "testdb"}));
    EXPECT_EQ(takeAll(connections), c.free);
    cluster_->Exec("DROP DATABASE testdb");
  }
}

// The sixth database holds a prepared transaction, so its drop fails (once
// the server has waited five seconds for it to go), while
// three before it wait on their locks: the drops running then finish and
// are written, none is started after the failure, and the failure is the
// reset's, as one by one. With four connections at most, the one not
// waiting reaches the failure alone.
TEST_F(ParallelDrops, AFailureInTheMiddleStartsNoFurtherDrop) {
  createTestUser(true);
  cluster_->Exec("CREATE ROLE leftover_role");
  for (const DropsCase& c : std::span(kDropsCases).first(3)) {
    SCOPED_TRACE(c.name);
    capture_ = CapturedLog();
    const std::vector<std::string> dbs = leftovers();
    cluster_->Exec("BEGIN; CREATE TABLE held(id int); PREPARE TRANSACTION 'held'", dbs[5]);
    const std::string refused = "database \"" + dbs[5] + "\" is being accessed by other users";
    ConnectionBudget connections(c.size);
    for (int i = 0; i < c.size - c.free; ++i) ASSERT_TRUE(connections.TryTake());
    // One by one, the first locked drop waits alone and the failure comes
    // after it; at once, the failure comes while the locked ones wait.
    const size_t refusedBefore = refusals(refused);
    std::future<bool> met = holdLocks({dbs[1], dbs[2], dbs[3]}, [&] {
      return cluster_->DatabaseLockWaits() == c.atOnce && (c.atOnce == 1 || refusals(refused) > refusedBefore);
    });

    auto r = reset(cluster_->PortText(), connections);
    EXPECT_TRUE(met.get()) << "the drops did not wait at once";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "drop database " + dbs[5] + ": ERROR:  " + refused);
    EXPECT_EQ(capture_.sink->Lines(), warnLines({dbs.begin(), dbs.begin() + 6}));
    std::vector<std::string> left(dbs.begin() + 5, dbs.end());
    left.insert(left.end(), {"postgres", "template0", "template1"});
    std::ranges::sort(left);
    EXPECT_EQ(databases(), left);
    EXPECT_EQ(roles(), (std::vector<std::string>{"leftover_role", "postgres", "testuser"}));
    EXPECT_EQ(takeAll(connections), c.free);
    cluster_->Exec("ROLLBACK PREPARED 'held'", dbs[5]);
    for (size_t i = 5; i < dbs.size(); ++i) cluster_->Exec("DROP DATABASE " + ident(dbs[i]));
  }
}

}  // namespace
}  // namespace cleanup
