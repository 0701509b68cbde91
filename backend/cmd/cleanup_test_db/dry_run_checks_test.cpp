#include "cmd/cleanup_test_db/dry_run_checks.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>
#include <thread>

#include "cmd/cleanup_test_db/stage_test_support.h"
#include "cmd/cleanup_test_db/stages.h"
#include "testsupport/pg_cluster.h"

namespace cleanup {
namespace {

using testing::CapturedLog;
using testing::EnvGuard;
using testsupport::PgCluster;
using testsupport::PgSession;
using Sessions = std::vector<std::unique_ptr<PgSession>>;
using namespace std::chrono_literals;

constexpr const char* kPassword = "test 'pw' \"with\" \\ back=slash";
constexpr const char* kSubscriptionPassword = "sub-secret-pw";
constexpr const char* kNoSuperuser = "NOSUPERUSER CREATEROLE REPLICATION";

// The PostgreSQL build of major: the one scripts/testenv caches, else
// Debian's own for 15.
std::optional<std::filesystem::path> binDirOf(int major) {
  if (auto bin = testsupport::PgBuildBinDir(major)) return bin;
  const std::filesystem::path debian = "/usr/lib/postgresql/15/bin";
  if (major == 15 && std::filesystem::exists(debian / "postgres")) return debian;
  return std::nullopt;
}

std::string majorName(const ::testing::TestParamInfo<int>& info) { return "pg" + std::to_string(info.param); }

std::vector<std::string> texts(const Problems& problems) {
  std::vector<std::string> out;
  for (const platform::Error& p : problems) out.push_back(p.Text());
  return out;
}

// A cluster of one major with the settings every check needs, and what a
// case does on it.
class ChecksFixture : public ::testing::TestWithParam<int> {
 protected:
  std::unique_ptr<PgCluster> startCluster() {
    auto bin = binDirOf(GetParam());
    if (!bin) return nullptr;
    testsupport::PgClusterOptions options;
    options.binDir = *bin;
    options.settings = {"max_prepared_transactions = 5"};
    return PgCluster::Start(options);
  }

  // A session as user over TCP, kept open until it goes away.
  static std::unique_ptr<PgSession> sessionAs(const PgCluster& c, const std::string& db, const std::string& user) {
    PGconn* conn = PQconnectdb(c.Dsn(db, user, kPassword).c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string error = PQerrorMessage(conn);
      PQfinish(conn);
      throw std::runtime_error("connect as " + user + ": " + error);
    }
    return std::make_unique<PgSession>(conn);
  }

  // Waits until the only client sessions left are the held ones: a
  // session the harness closed ends a moment later, and one still on
  // template1 would count as an obstacle.
  static void settle(const PgCluster& c, const Sessions& held) {
    std::string pids = "0";
    for (const auto& s : held) pids += "," + std::to_string(s->BackendPid());
    const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                            "AND pid <> pg_backend_pid() AND pid NOT IN (" + pids + ")";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (c.QueryOne(sql) != "0") {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sessions never ended");
      std::this_thread::sleep_for(5ms);
    }
  }

  static void expectNoSecret(const PgCluster& c, const std::string& text) {
    for (const std::string& secret : {c.SuperuserPassword(), std::string(kPassword), std::string(kSubscriptionPassword)}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a password in: " << text;
    }
  }

  // The real stage's outcome agrees with the problems found: success when
  // there are none, else a failure at the first one's step.
  static void expectRealRunAgrees(const std::vector<std::string>& problems, const Result<>& real) {
    if (problems.empty()) {
      EXPECT_TRUE(real) << real.error().Text();
      return;
    }
    ASSERT_FALSE(real) << "the real run succeeded";
    const std::string step = problems.front().substr(0, problems.front().find(": "));
    EXPECT_TRUE(real.error().Text().starts_with(step + ": ERROR:  ")) << real.error().Text();
  }

  static std::string subscription(const std::string& name) {
    return "CREATE SUBSCRIPTION " + quoteIdentifier(name) + " CONNECTION 'host=127.0.0.1 port=1 dbname=x password=" +
           kSubscriptionPassword + "' PUBLICATION p WITH (connect = false)";
  }
  static std::string prepared(const std::string& table, const std::string& gid) {
    return "BEGIN; CREATE TABLE " + table + "(id int); PREPARE TRANSACTION '" + gid + "'";
  }
};

// One case: what is made on a fresh cluster (sessions it holds are kept
// until the case ends) and the problems the checks find.
struct Case {
  std::string name;
  std::function<Sessions(PgCluster&)> setUp;
  std::vector<std::string> problems;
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
    auto names = listUserDatabases(*db);
    if (!names) throw std::runtime_error(names.error().Text());
    auto problems = checkTestInstance(*db, *names);
    if (!problems) throw std::runtime_error(problems.error().Text());
    auto slots = listSlotsTheResetRemoves(*db, *names);
    if (!slots) throw std::runtime_error(slots.error().Text());
    Findings out{texts(*problems), {}};
    for (const SlotRemoval& s : *slots) {
      out.slots.push_back(s.slotName + " active=" + (s.active ? "true" : "false") + " db=" + s.db +
                          " by_name=" + (s.byName ? "true" : "false"));
    }
    return out;
  }

  static Result<> realReset(const PgCluster& c, CapturedLog& capture) {
    return resetOnePostgresContainer(capture.log, c.Host(), "logical-15", c.PortText());
  }

  EnvGuard password_{"TEST_POSTGRES_PASSWORD", kPassword};
};

TEST_P(InstanceChecks, FindWhatStopsTheReset) {
  const std::string created = "create database testdb: ";
  const Case cases[] = {
      {"sessions and slots that the reset ends are none",
       [](PgCluster& c) {
         createTestUser(c);
         for (const char* db : {"app", "it's \"x\"", "testdb"}) c.Exec("CREATE DATABASE " + quoteIdentifier(db));
         c.Exec("SELECT pg_create_logical_replication_slot('app_slot', 'test_decoding')", "app");
         Sessions held;
         held.push_back(c.OpenSession("app"));
         held.push_back(c.OpenSession("it's \"x\""));
         held.push_back(c.HoldLogicalSlot("app_slot", "app"));
         return held;
       },
       {}},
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
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cluster = startCluster();
    if (!cluster) GTEST_SKIP() << "needs the PostgreSQL " << GetParam() << " build, which scripts/testenv up installs";
    Sessions held = tc.setUp(*cluster);
    settle(*cluster, held);
    const Findings found = check(*cluster);
    EXPECT_EQ(found.problems, tc.problems);
    for (const std::string& p : found.problems) expectNoSecret(*cluster, p);
    CapturedLog capture;
    expectRealRunAgrees(tc.problems, realReset(*cluster, capture));
  }
}

INSTANTIATE_TEST_SUITE_P(Majors, InstanceChecks, ::testing::Range(12, 19), majorName);

}  // namespace
}  // namespace cleanup
