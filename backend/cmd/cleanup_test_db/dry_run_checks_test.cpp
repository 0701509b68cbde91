#include "cmd/cleanup_test_db/dry_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cmd/cleanup_test_db/dry_run_test_support.h"
#include "cmd/cleanup_test_db/stage_test_support.h"
#include "cmd/cleanup_test_db/walk.h"

namespace cleanup {
namespace {

using testing::CapturedLog;
using testing::ChecksFixture;
using testing::EnvGuard;
using testing::forEachCaseAtOnce;
using testing::kPassword;
using testing::majorName;
using testing::texts;
using testing::Sessions;
using testsupport::PgCluster;
using namespace std::chrono_literals;

// CREATEDB is left out on purpose of the cases: a role with just these rights yields the
// missing-privilege problem, and a case that needs the right appends " CREATEDB".
constexpr const char* kNoSuperuser = "NOSUPERUSER CREATEROLE REPLICATION";

// One case: what is made on a fresh cluster (sessions it holds are kept
// until the case ends) and the problems the checks find.
struct Case {
  std::string name;
  // Must return every session the checks are to see. One left as a local of the function would be
  // gone before check runs.
  std::function<Sessions(PgCluster&)> setUp;
  // Compared whole and in order, so an unexpected extra problem fails the case too. Empty means
  // the real reset has to succeed.
  std::vector<std::string> problems;
  std::vector<std::string> slots = {};  // an instance's, as InstanceChecks::check shows them
};

class InstanceChecks : public ChecksFixture {
 protected:
  // testuser as the test environments have it: a superuser, or a plain
  // role with the given rights.
  static void createTestUser(const PgCluster& c, const std::string& rights = "SUPERUSER") {
    // The rights are spliced in as SQL, ahead of PASSWORD. The $pw$ quoting takes the password as
    // it is, with no escaping of single quotes.
    c.Exec("CREATE ROLE testuser LOGIN " + rights + " PASSWORD $pw$" + kPassword + "$pw$");
  }

  struct Findings {
    std::vector<std::string> problems;
    std::vector<std::string> slots;  // "name active=B db=D"
  };
  static Findings check(const PgCluster& c) {
    auto db = openTestInstance(c.Host(), c.PortText(), kPassword);
    if (!db) throw std::runtime_error(db.error().Text());
    auto toDrop = databasesToDrop(*db, MetadataServer{});
    if (!toDrop) throw std::runtime_error(toDrop.error().Text());
    auto problems = checkTestInstance(*db, toDrop->names);
    if (!problems) throw std::runtime_error(problems.error().Text());
    auto slots = listSlotsTheResetRemoves(*db, toDrop->names);
    if (!slots) throw std::runtime_error(slots.error().Text());
    Findings out{texts(*problems), {}};
    for (const SlotRemoval& s : *slots) {
      out.slots.push_back(s.slotName + " active=" + (s.active ? "true" : "false") + " db=" + s.db);
    }
    return out;
  }

  static Result<> realReset(const PgCluster& c, CapturedLog& capture, const MetadataServer& metadata = {}) {
    ConnectionBudget oneByOne(1);
    return resetOnePostgresContainer(capture.log, c.Host(), "logical-15", c.PortText(), kPassword, metadata,
                                     oneByOne);
  }

};

TEST_P(InstanceChecks, FindWhatStopsTheReset) {
  const std::string created = "create database testdb: ";
  const Case cases[] = {
      {"sessions, idle slots and the service's slots are none",
       [](PgCluster& c) {
         createTestUser(c);
         for (const char* db : {"app", "it's \"x\"", "testdb"}) c.Exec("CREATE DATABASE " + quoteIdentifier(db));
         for (const char* slot : {"app_idle", "dumpvault_slot_app"}) {
           c.Exec("SELECT pg_create_logical_replication_slot('" + std::string(slot) + "', 'test_decoding')", "app");
         }
         Sessions held;
         held.push_back(c.OpenSession("app"));
         held.push_back(c.OpenSession("it's \"x\""));
         held.push_back(c.HoldLogicalSlot("dumpvault_slot_app", "app"));
         return held;
       },
       {},
       {"dumpvault_slot_app active=true db=app", "app_idle active=false db=app"}},
      // The reset ends the client's session and waits until it lets go of
      // the slot, which the drop then removes.
      {"a client holding a logical slot in a database to drop",
       [](PgCluster& c) {
         createTestUser(c);
         c.Exec("CREATE DATABASE app");
         c.Exec("SELECT pg_create_logical_replication_slot('app_busy', 'test_decoding')", "app");
         Sessions held;
         held.push_back(c.HoldLogicalSlot("app_busy", "app"));
         return held;
       },
       {},
       {"app_busy active=true db=app"}},
      {"a session on template1",
       [](PgCluster& c) {
         createTestUser(c);
         Sessions held;
         held.push_back(c.OpenSession("template1"));
         return held;
       },
       {created + "1 session is connected to template1, which CREATE DATABASE copies"}},
      {"two sessions on template1, one of them testuser's",
       [](PgCluster& c) {
         createTestUser(c);
         Sessions held;
         held.push_back(c.OpenSession("template1"));
         held.push_back(sessionAs(c, "template1", "testuser"));
         return held;
       },
       {created + "2 sessions are connected to template1, which CREATE DATABASE copies"}},
      {"a prepared transaction in template1",
       [](PgCluster& c) {
         createTestUser(c);
         c.Exec(prepared("tmpl_t", "tmpl gid"), "template1");
         return Sessions{};
       },
       {created + "template1 holds prepared transaction \"tmpl gid\", which CREATE DATABASE copies"}},
      {"no template1",
       [](PgCluster& c) {
         createTestUser(c);
         c.Exec("ALTER DATABASE template1 RENAME TO template_old");
         return Sessions{};
       },
       {created + "template database \"template1\" does not exist"}},
      {"a subscription, and prepared transactions, in databases to drop",
       [](PgCluster& c) {
         createTestUser(c);
         for (const char* db : {"app", "my db", "calm"}) c.Exec("CREATE DATABASE " + quoteIdentifier(db));
         c.Exec("CREATE PUBLICATION p", "app");
         c.Exec(subscription("sub 'one'"), "app");
         c.Exec(prepared("t1", "it''s g1"), "my db");
         c.Exec(prepared("t2", "g2"), "my db");
         return Sessions{};
       },
       {"drop database app: it holds subscription \"sub 'one'\"",
        "drop database my db: it holds prepared transaction \"it's g1\"",
        "drop database my db: it holds prepared transaction \"g2\""}},
      {"a plain testuser that owns nothing and cannot create",
       [](PgCluster& c) {
         createTestUser(c, kNoSuperuser);
         c.Exec("CREATE DATABASE app");
         c.Exec("CREATE ROLE app_user LOGIN PASSWORD $pw$" + std::string(kPassword) + "$pw$");
         Sessions held;
         held.push_back(c.OpenSession("app"));
         held.push_back(sessionAs(c, "app", "app_user"));
         held.push_back(sessionAs(c, "app", "app_user"));
         return held;
       },
       {"drop database app: user \"testuser\" is neither its owner nor a superuser",
        "drop database app: user \"testuser\" cannot end 2 sessions of role \"app_user\" connected to it",
        "drop database app: user \"testuser\" cannot end 1 session of role \"postgres\" connected to it",
        created + "user \"testuser\" has no CREATEDB privilege"}},
      {"a plain testuser that owns the databases and ends its own sessions",
       [](PgCluster& c) {
         createTestUser(c, std::string(kNoSuperuser) + " CREATEDB");
         c.Exec("CREATE DATABASE app OWNER testuser");
         Sessions held;
         held.push_back(sessionAs(c, "app", "testuser"));
         return held;
       },
       {}},
      {"a server that takes no writes, with databases to drop",
       [](PgCluster& c) {
         createTestUser(c);
         c.Exec("CREATE DATABASE app");
         c.Exec("ALTER ROLE testuser SET default_transaction_read_only = on");
         return Sessions{};
       },
       {"drop database app: the server takes no writes (transaction_read_only is on)"}},
      {"a server that takes no writes, with none",
       [](PgCluster& c) {
         createTestUser(c);
         c.Exec("ALTER ROLE testuser SET default_transaction_read_only = on");
         return Sessions{};
       },
       {created + "the server takes no writes (transaction_read_only is on)"}},
  };
  if (!installed()) GTEST_SKIP() << "needs the PostgreSQL " << GetParam() << " build, which scripts/testenv up installs";
  forEachCaseAtOnce(cases, [this](const Case& tc) {
    auto cluster = startCluster();
    Sessions held = tc.setUp(*cluster);
    settle(*cluster, held);
    const Findings found = check(*cluster);
    EXPECT_EQ(found.problems, tc.problems);
    EXPECT_EQ(found.slots, tc.slots);
    for (const std::string& p : found.problems) expectNoSecret(*cluster, p);
    CapturedLog capture;
    expectRealRunAgrees(tc.problems, realReset(*cluster, capture));
  });
}

TEST_P(InstanceChecks, ListEverySlotTheResetRemovesOnce) {
  auto cluster = startCluster();
  if (!cluster) GTEST_SKIP() << "needs the PostgreSQL " << GetParam() << " build, which scripts/testenv up installs";
  PgCluster& c = *cluster;
  createTestUser(c);
  c.Exec("CREATE DATABASE app");
  c.Exec("CREATE DATABASE \"my db\"");
  for (const char* slot : {"dumpvault_slot_1", "dumpvault_basebackup_2", "keep_me"}) {
    c.Exec("SELECT pg_create_physical_replication_slot('" + std::string(slot) + "')");
  }
  const std::pair<const char*, const char*> logical[] = {
      {"dumpvault_slot_logical", "app"}, {"app_idle", "app"},         {"z_slot", "my db"},
      {"a_slot", "my db"},               {"keep_logical", "postgres"},
  };
  for (const auto& [slot, db] : logical) {
    c.Exec("SELECT pg_create_logical_replication_slot('" + std::string(slot) + "', 'test_decoding')", db);
  }
  Sessions held;
  held.push_back(c.HoldSlot("dumpvault_basebackup_2"));
  held.push_back(c.HoldLogicalSlot("dumpvault_slot_logical", "app"));
  settle(c, held);

  const Findings found = check(c);
  EXPECT_EQ(found.problems, std::vector<std::string>{});
  EXPECT_EQ(found.slots, (std::vector<std::string>{
                             "dumpvault_slot_1 active=false db=",
                             "dumpvault_basebackup_2 active=true db=",
                             "dumpvault_slot_logical active=true db=app",
                             "app_idle active=false db=app",
                             "a_slot active=false db=my db",
                             "z_slot active=false db=my db",
                         }));
  // The real reset drops the service's slots in the listed order, and
  // the databases' drops take the others with them.
  CapturedLog capture;
  auto r = realReset(c, capture);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string bound = " pg_label=logical-15 port=" + c.PortText();
  EXPECT_EQ(capture.sink->Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"dropped leftover replication slot\"" + bound + " slot_name=dumpvault_slot_1",
                "level=INFO msg=\"dropped leftover replication slot\"" + bound + " slot_name=dumpvault_basebackup_2",
                "level=INFO msg=\"dropped leftover replication slot\"" + bound + " slot_name=dumpvault_slot_logical",
                "level=INFO msg=\"test PG container reset complete\"" + bound,
            }));
  EXPECT_EQ(c.Query("SELECT slot_name FROM pg_replication_slots ORDER BY slot_name"),
            (std::vector<std::string>{"keep_logical", "keep_me"}));
}

// session, on c, once it has run sql in a transaction it keeps open,
// idle, holding the locks sql took.
std::unique_ptr<testsupport::PgSession> idleInTransaction(const PgCluster& c,
                                                          std::unique_ptr<testsupport::PgSession> session,
                                                          const std::string& sql) {
  session->SendQuery("BEGIN; " + sql);
  const std::string state =
      "SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(session->BackendPid());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (std::string now = c.QueryOne(state); now != "idle in transaction"; now = c.QueryOne(state)) {
    if (now != "active" || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the session is " + now + " after: " + sql);
    }
    std::this_thread::sleep_for(5ms);
  }
  return session;
}


// One case of the roles a reset keeps: what is made on a fresh cluster
// (the sessions it holds are kept until the case ends), whether its
// database "meta" is the metadata database, and why each role that stays
// does; "{pid}" stands for the first held session's process.
struct RoleCase {
  std::string name;
  std::function<Sessions(PgCluster&)> setUp;
  bool metadataHere = false;
  std::map<std::string, std::string> staying;
};

TEST_P(InstanceChecks, TellWhyARoleWouldStay) {
  const RoleCase cases[] = {
      {"roles whose objects are in postgres or in a database the reset drops, or are locked there",
       [](PgCluster& c) {
         createTestUser(c);
         c.Exec("CREATE ROLE plain; CREATE ROLE owns_here; CREATE ROLE owns_in_app");
         c.Exec("CREATE TABLE mine(id int); ALTER TABLE mine OWNER TO owns_here; GRANT SELECT ON mine TO plain");
         c.Exec("CREATE TABLE theirs(id int)");
         c.Exec("CREATE DATABASE app");
         c.Exec("CREATE TABLE t(id int); ALTER TABLE t OWNER TO owns_in_app", "app");
         Sessions held;
         held.push_back(c.OpenTransaction("SELECT * FROM theirs"));
         held.push_back(idleInTransaction(c, sessionAs(c, "app", "testuser"), "SELECT * FROM t"));
         return held;
       },
       false,
       {}},
      {"objects in template1 and in a template of its own",
       [](PgCluster& c) {
         createTestUser(c);
         c.Exec("CREATE ROLE tmpl_user; CREATE ROLE grantee");
         c.Exec("CREATE TABLE shaped(id int); ALTER TABLE shaped OWNER TO tmpl_user", "template1");
         c.Exec("CREATE DATABASE \"my tmpl\" IS_TEMPLATE true");
         c.Exec("CREATE TABLE t(id int); GRANT SELECT ON t TO tmpl_user, grantee", "my tmpl");
         return Sessions{};
       },
       false,
       {{"grantee", "objects in database \"my tmpl\" depend on it"},
        {"tmpl_user", "objects in database \"my tmpl\" depend on it; objects in database \"template1\" depend on it"}}},
      {"objects in the metadata database it keeps",
       [](PgCluster& c) {
         createTestUser(c);
         c.Exec("CREATE ROLE meta_owner; CREATE ROLE meta_app; CREATE ROLE app_only");
         c.Exec("CREATE DATABASE meta OWNER meta_owner");
         c.Exec("CREATE TABLE records(id int); ALTER TABLE records OWNER TO meta_app", "meta");
         c.Exec("CREATE DATABASE app");
         c.Exec("CREATE TABLE t(id int); ALTER TABLE t OWNER TO app_only", "app");
         return Sessions{};
       },
       true,
       {{"meta_app", "objects in database \"meta\" depend on it"}}},
      {"a session that read its tables and another's view in postgres",
       [](PgCluster& c) {
         createTestUser(c);
         c.Exec("CREATE ROLE table_owner; CREATE ROLE view_owner");
         c.Exec("CREATE TABLE \"b held\"(id int); CREATE TABLE a_held(id int); CREATE TABLE base(id int)");
         c.Exec("ALTER TABLE \"b held\" OWNER TO table_owner; ALTER TABLE a_held OWNER TO table_owner");
         c.Exec("CREATE VIEW v AS SELECT * FROM base; ALTER VIEW v OWNER TO view_owner; "
                "GRANT SELECT ON base TO view_owner");
         Sessions held;
         held.push_back(c.OpenTransaction("SELECT * FROM \"b held\", a_held; SELECT * FROM v"));
         return held;
       },
       false,
       {{"table_owner", "session {pid} holds a lock on its table \"public.a_held\""},
        {"view_owner", "session {pid} holds a lock on its view \"public.v\""}}},
      {"a prepared transaction that used its sequence",
       [](PgCluster& c) {
         createTestUser(c);
         c.Exec("CREATE ROLE seq_owner; CREATE SEQUENCE s; ALTER SEQUENCE s OWNER TO seq_owner");
         c.Exec("BEGIN; SELECT nextval('s'); PREPARE TRANSACTION 'g'");
         return Sessions{};
       },
       false,
       {{"seq_owner", "a prepared transaction holds a lock on its sequence \"public.s\""}}},
  };
  if (!installed()) GTEST_SKIP() << "needs the PostgreSQL " << GetParam() << " build, which scripts/testenv up installs";
  // The real reset, as the oracle, waits this long on each lock instead of
  // its own 10 seconds.
  EnvGuard shortWait("PGOPTIONS", "-c lock_timeout=200ms");
  forEachCaseAtOnce(cases, [this](const RoleCase& tc) {
    auto cluster = startCluster();
    Sessions held = tc.setUp(*cluster);
    settle(*cluster, held);
    auto db = openTestInstance(cluster->Host(), cluster->PortText(), kPassword);
    ASSERT_TRUE(db) << db.error().Text();
    MetadataServer metadata;
    if (tc.metadataHere) {
      auto identity = readServerIdentity(*db);
      ASSERT_TRUE(identity) << identity.error().Text();
      metadata = {*identity, "meta"};
    }
    auto databases = databasesToDrop(*db, metadata);
    ASSERT_TRUE(databases) << databases.error().Text();
    auto roles = rolesToDrop(*db, *databases, metadata);
    ASSERT_TRUE(roles) << roles.error().Text();
    std::map<std::string, std::string> staying;
    for (const std::string& role : roles->names) {
      auto why = whyRoleWouldStay(*db, role, databases->names);
      ASSERT_TRUE(why) << why.error().Text();
      if (!why->empty()) staying[role] = *why;
    }
    std::map<std::string, std::string> want = tc.staying;
    for (auto& [role, why] : want) {
      if (size_t at = why.find("{pid}"); at != std::string::npos) {
        why.replace(at, 5, std::to_string(held.front()->BackendPid()));
      }
    }
    EXPECT_EQ(staying, want);
    db->Close();

    // The real reset keeps exactly those, each with its warning.
    CapturedLog capture;
    auto r = realReset(*cluster, capture, metadata);
    ASSERT_TRUE(r) << r.error().Text();
    std::vector<std::string> warned, kept;
    for (const std::string& line : capture.sink->Lines()) {
      const std::string mark = "level=WARN msg=\"could not drop role\"";
      if (!line.starts_with(mark)) continue;
      const size_t at = line.find(" role=") + 6;
      warned.push_back(line.substr(at, line.find(' ', at) - at));
    }
    for (const auto& [role, why] : want) kept.push_back(role);
    std::ranges::sort(warned);
    EXPECT_EQ(warned, kept);
    std::vector<std::string> left = cluster->Query(
        "SELECT rolname FROM pg_roles WHERE rolname NOT IN ('postgres', 'testuser', 'meta_owner') "
        "AND rolname NOT LIKE 'pg\\_%' ORDER BY rolname");
    EXPECT_EQ(left, kept);
  });
}

// The end of the range is exclusive: majors 12 to 18.
INSTANTIATE_TEST_SUITE_P(Majors, InstanceChecks, ::testing::Range(12, 19), majorName);

// A metadata database named testdb on the instance itself: the instance's
// dry run says it is kept, and that the reset would then fail to create
// its own testdb, worded as that step's error.
TEST(InstanceDryRun, AKeptMetadataDatabaseNamedTestdbStopsTheCreate) {
  auto cluster = PgCluster::Start();
  cluster->Exec(std::string("CREATE ROLE testuser LOGIN SUPERUSER PASSWORD ") + "$pw$" + kPassword + "$pw$");
  config::EnvVariables env;
  env.DatabaseDsn = cluster->Dsn("testdb");
  MetadataServer metadata;
  CapturedLog capture;
  ASSERT_TRUE(resetMetadataDb(capture.log, env, metadata));

  capture = CapturedLog();
  DryRunTotals totals;
  auto r = dryRunOnePostgresContainer(capture.log, cluster->Host(), "logical-15", cluster->PortText(), kPassword,
                                      metadata, totals);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "create database testdb: database \"testdb\" already exists: it is the metadata DB, kept here");
  const std::string at = "PG logical-15 on " + cluster->Host() + ":" + cluster->PortText() + ": ";
  const std::string bound = " pg_label=logical-15 port=" + cluster->PortText();
  EXPECT_EQ(capture.sink->Lines(),
            (std::vector<std::string>{
                "level=WARN msg=\"dry run: metadata DB is on this test PG container, kept\"" + bound + " db=testdb",
                "level=INFO msg=\"dry run: would create database\"" + bound + " db=testdb",
                "level=WARN msg=\"dry run: would fail\"" + bound + " error=\"" + at +
                    "create database testdb: database \\\"testdb\\\" already exists: it is the metadata DB, kept "
                    "here\"",
                "level=INFO msg=\"dry run: test PG container checked\"" + bound}));
}

}  // namespace
}  // namespace cleanup
