/*
 * These tests check what would stop the metadata database from being dropped and created again,
 * for users with different rights. Each case starts its own PostgreSQL server with a fixed set of
 * roles, adds its obstacle, runs the check over a connection made from a DSN as the stage makes
 * it, and then runs the real stage on the same server. The check has to come first, since a stage
 * that succeeds replaces the database. A server of major version 12 has its own suite, because
 * there the version itself is a problem in every case.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "cmd/cleanup_test_db/dry_run.h"
#include "cmd/cleanup_test_db/dry_run_test_support.h"
#include "cmd/cleanup_test_db/stage_test_support.h"

namespace cleanup {
namespace {

using testing::CapturedLog;
using testing::ChecksFixture;
using testing::forEachCaseAtOnce;
using testing::kPassword;
using testing::majorName;
using testing::Sessions;
using testing::texts;
using testsupport::PgCluster;

// A metadata server with the roles the cases connect as: the owner of
// "meta", a member of the owner's role, a role with CREATEDB that owns
// nothing, and a plain one.
class MetadataChecks : public ChecksFixture {
 protected:
  // Every case but those on other databases relies on "meta" belonging to owner_u. Clusters are
  // not shared between cases, so these fixed names cannot collide.
  static void createRoles(const PgCluster& c) {
    const std::string password = " PASSWORD $pw$" + std::string(kPassword) + "$pw$";
    c.Exec("CREATE ROLE owner_u LOGIN CREATEDB" + password);
    // Membership is enough to drop meta: pg_has_role with USAGE is true for a member that inherits
    // from the owner. CREATEDB is not inherited, so member_u is given it directly.
    c.Exec("CREATE ROLE member_u LOGIN CREATEDB IN ROLE owner_u" + password);
    c.Exec("CREATE ROLE createdb_u LOGIN CREATEDB" + password);
    c.Exec("CREATE ROLE plain_u LOGIN" + password);
    c.Exec("CREATE DATABASE meta OWNER owner_u");
  }

  // createRoles sets kPassword for its own roles only, so the superuser keeps the cluster's own
  // DSN.
  static std::string dsn(const PgCluster& c, const std::string& user, const std::string& db) {
    return user == c.Superuser() ? c.Dsn(db) : c.Dsn(db, user, kPassword);
  }

  // The DSN names the target, which may not exist or may be about to be dropped. metadataSystemDsn
  // therefore yields the DSN to connect with and keeps the target's name in origDbName, which is
  // what gets checked.
  static Result<Problems> check(const PgCluster& c, const std::string& user, const std::string& db) {
    config::EnvVariables env;
    env.DatabaseDsn = dsn(c, user, db);
    auto system = metadataSystemDsn(env);
    if (!system) throw std::runtime_error(system.error().Text());
    auto conn = connectMetadataServer(*system);
    if (!conn) throw std::runtime_error(conn.error().Text());
    return checkMetadataDb(*conn, system->origDbName);
  }

  // One at a time: the stage keeps its connection in a process-wide list
  // until exit, which the one-shot command never fills from two threads.
  static Result<> realReset(const PgCluster& c, const std::string& user, const std::string& db) {
    // One mutex for all of the cases' threads. Only the real runs wait for each other; clusters
    // and checks still overlap.
    static std::mutex oneAtATime;
    const std::scoped_lock lock(oneAtATime);
    config::EnvVariables env;
    env.DatabaseDsn = dsn(c, user, db);
    CapturedLog capture;
    MetadataServer learned;
    return resetMetadataDb(capture.log, env, learned);
  }
};

// The user and database are kept apart from the set-up because both the check and the real run
// build the same DSN from them.
struct MetadataCase {
  std::string name;
  std::string user;  // the DSN's
  std::string db;    // the DSN's dbname
  std::function<Sessions(PgCluster&)> setUp;
  std::vector<std::string> problems;
};

// For cases where the roles and database from createRoles are already the whole situation.
Sessions none(PgCluster&) { return {}; }

// Expected problems follow the order of the stage: the drop's refusals, what the database holds,
// then the create's. A missing target, such as "fresh", skips the drop's reads and leaves only the
// create to fail.
TEST_P(MetadataChecks, FindWhatStopsTheDropAndCreate) {
  const std::string neither = " is neither its owner nor a superuser";
  // plain_u on template1 shows the problems adding up: not the owner, a template database, and no
  // CREATEDB, in that order. The superuser on template1 is left with the template mark alone.
  const MetadataCase cases[] = {
      {"the owner, with sessions the drop ends", "owner_u", "meta",
       [](PgCluster& c) {
         Sessions held;
         held.push_back(sessionAs(c, "meta", "owner_u"));
         held.push_back(sessionAs(c, "meta", "owner_u"));
         // An idle slot is no obstacle; the query for slots asks for active ones only. The two
         // sessions are owner_u's own, which it may end.
         c.Exec("SELECT pg_create_logical_replication_slot('idle_slot', 'test_decoding')", "meta");
         return held;
       },
       {}},
      {"a member of the owning role", "member_u", "meta", none, {}},
      {"a missing database and CREATEDB", "createdb_u", "fresh", none, {}},
      {"a missing database and no CREATEDB", "plain_u", "fresh", none,
       {"create database fresh: user \"plain_u\" has no CREATEDB privilege"}},
      {"CREATEDB without owning it", "createdb_u", "meta", none, {"drop database meta: user \"createdb_u\"" + neither}},
      {"neither owning it nor CREATEDB", "plain_u", "meta", none,
       {"drop database meta: user \"plain_u\"" + neither,
        "create database meta: user \"plain_u\" has no CREATEDB privilege"}},
      {"the maintenance database", "postgres", "postgres", none,
       {"drop database postgres: it is the database the command connects to"}},
      {"template1", "postgres", "template1", none, {"drop database template1: it is a template database"}},
      {"template0", "postgres", "template0", none, {"drop database template0: it is a template database"}},
      {"template1 as a plain user", "plain_u", "template1", none,
       {"drop database template1: user \"plain_u\"" + neither, "drop database template1: it is a template database",
        "create database template1: user \"plain_u\" has no CREATEDB privilege"}},
      {"an active slot, which FORCE does not release", "postgres", "meta",
       [](PgCluster& c) {
         // Two slots, one of them held, so that the expected single problem proves the idle one is
         // passed over. On a test instance the same held slot would be a removal, because that
         // reset ends its holder first.
         for (const char* slot : {"meta_busy", "meta_idle"}) {
           c.Exec("SELECT pg_create_logical_replication_slot('" + std::string(slot) + "', 'test_decoding')", "meta");
         }
         Sessions held;
         held.push_back(c.HoldLogicalSlot("meta_busy", "meta"));
         return held;
       },
       {"drop database meta: logical replication slot \"meta_busy\" is active in it"}},
      {"a subscription", "postgres", "meta",
       [](PgCluster& c) {
         c.Exec("CREATE PUBLICATION p", "meta");
         // The database is the one the subscription is created in, and a superuser is refused just
         // the same.
         c.Exec(subscription("meta sub"), "meta");
         return Sessions{};
       },
       {"drop database meta: it holds subscription \"meta sub\""}},
      {"a prepared transaction", "owner_u", "meta",
       [](PgCluster& c) {
         // Prepared by another role than the DSN's user, which makes no difference: the read takes
         // every prepared transaction of the database.
         c.Exec(prepared("t", "meta gid"), "meta");
         return Sessions{};
       },
       {"drop database meta: it holds prepared transaction \"meta gid\""}},
      {"a superuser's session, as the owner", "owner_u", "meta",
       [](PgCluster& c) {
         Sessions held;
         // owner_u owns the database but is no superuser, so it cannot end a superuser's session.
         held.push_back(c.OpenSession("meta"));
         return held;
       },
       {"drop database meta: user \"owner_u\" cannot end 1 session of role \"postgres\" connected to it"}},
      {"another role's sessions, as the owner", "owner_u", "meta",
       [](PgCluster& c) {
         Sessions held;
         // Sessions are grouped by role: these two become one row, "2 plain_u", and one problem.
         held.push_back(sessionAs(c, "meta", "plain_u"));
         held.push_back(sessionAs(c, "meta", "plain_u"));
         return held;
       },
       {"drop database meta: user \"owner_u\" cannot end 2 sessions of role \"plain_u\" connected to it"}},
      {"another role's session, as the owner that may signal any backend", "owner_u", "meta",
       [](PgCluster& c) {
         // The grant covers sessions of roles whose privileges owner_u lacks, so plain_u's session
         // no longer counts.
         c.Exec("GRANT pg_signal_backend TO owner_u");
         Sessions held;
         held.push_back(sessionAs(c, "meta", "plain_u"));
         return held;
       },
       {}},
      {"a superuser's session, as the owner that may signal any other backend", "owner_u", "meta",
       [](PgCluster& c) {
         // The same grant does not reach superusers. Of the two sessions held below, plain_u's
         // drops out and the one of postgres remains, hence a count of 1.
         c.Exec("GRANT pg_signal_backend TO owner_u");
         Sessions held;
         held.push_back(sessionAs(c, "meta", "plain_u"));
         held.push_back(c.OpenSession("meta"));
         return held;
       },
       {"drop database meta: user \"owner_u\" cannot end 1 session of role \"postgres\" connected to it"}},
      {"a database marked as a template", "owner_u", "tmpl",
       [](PgCluster& c) {
         // The mark decides, not the name: a database other than template0 and template1 is
         // refused as well, even to its owner.
         c.Exec("CREATE DATABASE tmpl OWNER owner_u IS_TEMPLATE true");
         return Sessions{};
       },
       {"drop database tmpl: it is a template database"}},
      {"a session on template1", "owner_u", "meta",
       [](PgCluster& c) {
         Sessions held;
         // On template1 and not on meta, so the drop goes through and the create is what fails.
         held.push_back(sessionAs(c, "template1", "plain_u"));
         return held;
       },
       {"create database meta: 1 session is connected to template1, which CREATE DATABASE copies"}},
      {"a server that takes no writes", "owner_u", "fresh",
       [](PgCluster& c) {
         // "fresh" does not exist, yet the problem belongs to the drop: the stage issues DROP
         // DATABASE IF EXISTS regardless, and that is its first write.
         c.Exec("ALTER ROLE owner_u SET default_transaction_read_only = on");
         return Sessions{};
       },
       {"drop database fresh: the server takes no writes (transaction_read_only is on)"}},
  };
  if (!installed()) GTEST_SKIP() << "needs the PostgreSQL " << GetParam() << " build, which scripts/testenv up installs";
  forEachCaseAtOnce(cases, [this](const MetadataCase& tc) {
    auto cluster = startCluster();
    createRoles(*cluster);
    Sessions held = tc.setUp(*cluster);
    settle(*cluster, held);
    auto found = check(*cluster, tc.user, tc.db);
    // Inside the lambda this returns from the one case only, so a check that fails skips its own
    // real run and leaves the other cases going.
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(texts(*found), tc.problems);
    for (const std::string& p : texts(*found)) expectNoSecret(*cluster, p);
    expectRealRunAgrees(tc.problems, realReset(*cluster, tc.user, tc.db));
  });
}

// A failed read must not pass for an empty result, which would report that nothing stands in the
// way. The check returns the error in place of any problems found so far.
TEST_P(MetadataChecks, AReadThatFailsFailsTheCheck) {
  auto cluster = startCluster();
  if (!cluster) GTEST_SKIP() << "needs the PostgreSQL " << GetParam() << " build, which scripts/testenv up installs";
  createRoles(*cluster);
  // Only an ordinary role is affected, so the check connects as owner_u; a superuser passes
  // privilege checks.
  cluster->Exec("REVOKE SELECT ON pg_subscription FROM public");
  auto found = check(*cluster, "owner_u", "meta");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "read subscriptions of meta: ERROR:  permission denied for table pg_subscription");
}

// Majors 13 to 18. On 12 the version problem would be added to each case's list.
INSTANTIATE_TEST_SUITE_P(Majors, MetadataChecks, ::testing::Range(13, 19), majorName);

// The stage's drop needs WITH (FORCE), which PostgreSQL 12 reads as a
// syntax error.
class OldMetadataServer : public MetadataChecks {};

// The version is judged before the target is looked up, so an existing and a missing database give
// the same problem. A server_version_num of 1200xx is below 130000, and divided by 10000 it gives
// the 12 in the text.
TEST_P(OldMetadataServer, IsAProblem) {
  auto cluster = startCluster();
  if (!cluster) GTEST_SKIP() << "needs the PostgreSQL " << GetParam() << " build, which scripts/testenv up installs";
  createRoles(*cluster);
  // One cluster serves both names: the syntax error stops the real run before anything is dropped.
  for (const std::string db : {"meta", "fresh"}) {
    SCOPED_TRACE(db);
    auto found = check(*cluster, "owner_u", db);
    ASSERT_TRUE(found) << found.error().Text();
    const std::vector<std::string> want = {
        "drop database " + db + ": the server runs PostgreSQL 12, and DROP DATABASE ... WITH (FORCE) needs 13 or later"};
    EXPECT_EQ(texts(*found), want);
    expectRealRunAgrees(want, realReset(*cluster, "owner_u", db));
  }
}

// Deriving from MetadataChecks brings its helpers but not its tests, so only IsAProblem runs on
// 12.
INSTANTIATE_TEST_SUITE_P(Majors, OldMetadataServer, ::testing::Values(12), majorName);

}  // namespace
}  // namespace cleanup
