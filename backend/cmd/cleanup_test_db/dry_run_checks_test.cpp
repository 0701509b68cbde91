#include "cmd/cleanup_test_db/dry_run.h"

#include <gtest/gtest.h>

#include "cmd/cleanup_test_db/dry_run_test_support.h"
#include "cmd/cleanup_test_db/stage_test_support.h"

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

constexpr const char* kNoSuperuser = "NOSUPERUSER CREATEROLE REPLICATION";

// One case: what is made on a fresh cluster (sessions it holds are kept
// until the case ends) and the problems the checks find.
struct Case {
  std::string name;
  std::function<Sessions(PgCluster&)> setUp;
  std::vector<std::string> problems;
  std::vector<std::string> slots = {};  // an instance's, as InstanceChecks::check shows them
};

class InstanceChecks : public ChecksFixture {
 protected:
  // testuser as the test environments have it: a superuser, or a plain
  // role with the given rights.
  static void createTestUser(const PgCluster& c, const std::string& rights = "SUPERUSER") {
    c.Exec("CREATE ROLE testuser LOGIN " + rights + " PASSWORD $pw$" + kPassword + "$pw$");
  }

  struct Findings {
    std::vector<std::string> problems;
    std::vector<std::string> slots;  // "name active=B db=D by_name=B"
  };
  static Findings check(const PgCluster& c) {
    auto db = openTestInstance(c.Host(), c.PortText());
    if (!db) throw std::runtime_error(db.error().Text());
    auto toDrop = databasesToDrop(*db, MetadataServer{});
    if (!toDrop) throw std::runtime_error(toDrop.error().Text());
    auto problems = checkTestInstance(*db, toDrop->names);
    if (!problems) throw std::runtime_error(problems.error().Text());
    auto slots = listSlotsTheResetRemoves(*db, toDrop->names);
    if (!slots) throw std::runtime_error(slots.error().Text());
    Findings out{texts(*problems), {}};
    for (const SlotRemoval& s : *slots) {
      out.slots.push_back(s.slotName + " active=" + (s.active ? "true" : "false") + " db=" + s.db +
                          " by_name=" + (s.byName ? "true" : "false"));
    }
    return out;
  }

  static Result<> realReset(const PgCluster& c, CapturedLog& capture) {
    ConnectionBudget oneByOne(1);
    return resetOnePostgresContainer(capture.log, c.Host(), "logical-15", c.PortText(), MetadataServer{}, oneByOne);
  }

  EnvGuard password_{"TEST_POSTGRES_PASSWORD", kPassword};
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
       {"dumpvault_slot_app active=true db=app by_name=true", "app_idle active=false db=app by_name=false"}},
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
       {"app_busy active=true db=app by_name=false"}},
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
                             "dumpvault_slot_1 active=false db= by_name=true",
                             "dumpvault_basebackup_2 active=true db= by_name=true",
                             "dumpvault_slot_logical active=true db=app by_name=true",
                             "app_idle active=false db=app by_name=false",
                             "a_slot active=false db=my db by_name=false",
                             "z_slot active=false db=my db by_name=false",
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

INSTANTIATE_TEST_SUITE_P(Majors, InstanceChecks, ::testing::Range(12, 19), majorName);

}  // namespace
}  // namespace cleanup
