#include "internal/platform/postgres/postgres.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/platform/postgres/layer_test_support.h"
#include "internal/platform/postgres/options.h"
#include "testsupport/pg_cluster.h"

namespace {

using platform::ErrorKind;
using platform::postgres::Connect;
using platform::postgres::ConnectString;
using platform::postgres::Connection;
using platform::postgres::Database;
using platform::postgres::Param;
using platform::postgres::ReadAll;
using platform::postgres::WithDefaultConnectTimeout;
using platform::postgres::layer_test::LibpqError;
using platform::postgres::layer_test::ScopedEnv;
using testsupport::PgCluster;

// The cluster is static because gtest builds a new fixture object for each test, while the server
// has to outlive them all.
class PostgresLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = PgCluster::Start(); }
  // Ends the cluster as soon as the last test of the suite is done, rather than leaving it to
  // static destruction.
  static void TearDownTestSuite() { cluster_.reset(); }

  // Port 0 stands for the running cluster's port; a test passes another one to reach a port where
  // nothing listens.
  static std::vector<Param> params(const std::string& password, int port = 0) {
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(port ? port : cluster_->Port())},
            {"user", "postgres"},
            {"password", password},
            {"dbname", "postgres"},
            {"sslmode", "disable"}};
  }
  // Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
  // value; gtest reports the exception as a failure of the test.
  static Connection connect() {
    auto c = Connect(params(cluster_->SuperuserPassword()));
    if (!c) throw std::runtime_error(c.error().Text());
    return std::move(*c);
  }

  static inline std::unique_ptr<PgCluster> cluster_;
};

// Everything written to standard error while fn runs.
template <class F>
std::string captureStderr(F fn) {
  // Declared first so that it is destroyed last, after the stream that reads the file in it.
  testsupport::TempDir dir;
  std::string path = (dir.Path() / "stderr").string();
  // Text buffered before the switch must reach the real standard error, not the file.
  fflush(stderr);
  // Keeps a second descriptor for the real standard error, the only way back once descriptor 2 is
  // replaced.
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Descriptor 2 now refers to the file by itself, so fd can be closed at once. Working on
  // descriptors also catches output that a C library writes, which swapping a C++ stream buffer
  // would miss.
  dup2(fd, 2);
  close(fd);
  fn();
  // Flushes while descriptor 2 is still the file; after the next line the text would go to the
  // real standard error and be missed.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(PostgresLayer, QueryReadsOneTextColumnRowByRow) {
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    std::string queryError;  // empty: the query starts
    std::vector<std::string> rows;  // rows read before the end or the failure
    // A failure to turn a row that did arrive into text, reported by Scan.
    std::string scanError;
    // A failure of the server after the query started, reported by Err once Next has returned
    // false.
    std::string iterationError;
  };
  // The generate_series case shows a late failure: g = 1 and 2 give "1" and "2", then g = 3
  // computes 1 / (3 - 3) and the server stops. Both rows must have been handed out before the
  // error. The NULL case fails in Scan instead, so its iteration error stays empty. "character 18"
  // is the 1-based place of missing_table in the statement.
  const Case cases[] = {
      {"SELECT $1::text UNION ALL SELECT $2", {"a b", "it's"}, "", {"a b", "it's"}, "", ""},
      {"SELECT 'x' WHERE false", {}, "", {}, "", ""},
      {"SELECT nope FROM missing_table", {}, "ERROR:  relation \"missing_table\" does not exist at character 18", {}, "", ""},
      {"SELECT 'a' UNION ALL SELECT NULL", {}, "", {"a"}, "cannot read NULL as text", ""},
      {"SELECT CASE WHEN g < 3 THEN g::text ELSE (1 / (g - g))::text END FROM generate_series(1, 5) g",
       {}, "", {"1", "2"}, "", "ERROR:  division by zero"},
      {"SELECT 1; SELECT 2", {}, "ERROR:  cannot insert multiple commands into a prepared statement", {}, "", ""},
  };
  Connection conn = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = conn.Query(c.sql, c.params);
    if (!c.queryError.empty()) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().Text(), c.queryError);
      EXPECT_TRUE(rows.error().Is(ErrorKind::Server));
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> read;
    std::string scanError;
    while (rows->Next()) {
      auto v = rows->Scan();
      if (!v) {
        scanError = v.error().Text();
        // Leaves the loop with the result possibly unfinished, so Close below has to cope with
        // rows that nobody read.
        break;
      }
      read.push_back(*v);
    }
    auto err = rows->Err();
    // libpq runs one statement at a time on a connection, so the rows must be closed before the
    // Exec below.
    rows->Close();
    EXPECT_EQ(read, c.rows);
    EXPECT_EQ(scanError, c.scanError);
    // Err gives a result that is true when there was no failure, hence the empty text in that
    // branch.
    EXPECT_EQ(err ? "" : err.error().Text(), c.iterationError);
    // Whatever happened, the connection takes the next statement.
    EXPECT_TRUE(conn.Exec("SELECT 1"));
  }
}

TEST_F(PostgresLayer, ReadAllReturnsRowsOrTheFirstFailure) {
  Connection conn = connect();
  auto names = ReadAll(*conn.Query("SELECT datname FROM pg_database WHERE datname = $1", std::vector<std::string>{"postgres"}));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"postgres"});
  // One NULL fails the whole read; it does not become an empty string.
  auto nulls = ReadAll(*conn.Query("SELECT NULL::text"));
  ASSERT_FALSE(nulls);
  EXPECT_EQ(nulls.error().Text(), "cannot read NULL as text");
  // g = 1 gives -1, then g = 2 divides by zero. The row already read is dropped and only the error
  // comes back.
  auto failed = ReadAll(*conn.Query("SELECT (1 / (g - 2))::text FROM generate_series(1, 3) g"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "ERROR:  division by zero");
}

// Over a connection and over a database handle alike: every row in order,
// the statement's refusal, or the first row that cannot be read; the
// handle takes the next statement either way.
TEST_F(PostgresLayer, QueryAllReadsEveryRowOrTheFirstFailure) {
  struct Case {
    std::string sql;
    std::vector<std::string> params, want;
    // When this is set, want is not compared.
    std::string error;
  };
  // The value with a quote and "OR true" travels as a parameter, so it is compared as plain text,
  // matches no database and gives an empty list without an error. Spliced into the statement, it
  // would have matched every row.
  const Case cases[] = {
      {"SELECT g::text FROM generate_series(1, $1::int) g", {"3"}, {"1", "2", "3"}, ""},
      {"SELECT datname::text FROM pg_database WHERE datname = $1", {"x' OR true --"}, {}, ""},
      {"SELECT $1::int::text", {"x"}, {}, "ERROR:  invalid input syntax for type integer: \"x\""},
      {"SELECT (1 / (g - 2))::text FROM generate_series(1, 3) g", {}, {}, "ERROR:  division by zero"},
      {"SELECT NULL::text", {}, {}, "cannot read NULL as text"},
  };
  Connection conn = connect();
  auto db = Database::Open(params(cluster_->SuperuserPassword()));
  ASSERT_TRUE(db) << db.error().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto overConnection = platform::postgres::QueryAll(conn, c.sql, c.params);
    auto overDatabase = platform::postgres::QueryAll(*db, c.sql, c.params);
    // Pointers let one loop check both results without copying them.
    for (const auto* got : {&overConnection, &overDatabase}) {
      EXPECT_EQ(*got ? "" : got->error().Text(), c.error);
      if (*got) {
        EXPECT_EQ(**got, c.want);
      }
    }
  }
}

// A query whose rows cannot be read one at a time fails: it must not
// look like a query that found no row.
TEST_F(PostgresLayer, QueryFailsWhenSingleRowModeIsRefused) {
  Connection conn = connect();
  // The layer calls libpq through this replaceable function pointer, which is shared by the whole
  // process.
  auto* real = platform::postgres::setSingleRowMode;
  // Zero is how libpq says that the mode could not be set.
  platform::postgres::setSingleRowMode = [](PGconn*) { return 0; };
  auto refused = conn.Query("SELECT datname FROM pg_database WHERE datname = 'postgres'");
  // Put back before the first assertion: a failing ASSERT leaves the test at once, and later tests
  // would keep the stub.
  platform::postgres::setSingleRowMode = real;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "query failed: single-row mode refused");
  // Succeeds only if the refused query left no pending result on the connection.
  EXPECT_EQ(ReadAll(*conn.Query("SELECT 'next'")).value(), std::vector<std::string>{"next"});
}

TEST_F(PostgresLayer, ExecRunsOutsideTransactionsAndGivesTheServerText) {
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    std::string error;
  };
  // The order matters: the first case creates the database that the second drops. CREATE DATABASE
  // and DROP DATABASE are refused inside a transaction block, so their success shows that Exec
  // opens none.
  const Case cases[] = {
      {"CREATE DATABASE \"layer db\"", {}, ""},
      {"DROP DATABASE IF EXISTS \"layer db\"", {}, ""},
      {"DROP DATABASE IF EXISTS never_there", {}, ""},
      {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
       {"x' OR true --"}, ""},
      {"DROP DATABASE postgres", {}, "ERROR:  cannot drop the currently open database"},
      {"DROP ROLE \"no such role\"", {}, "ERROR:  role \"no such role\" does not exist"},
      {"CREATE TABLE t(); DROP TABLE t", {}, "ERROR:  cannot insert multiple commands into a prepared statement"},
  };
  Connection conn = connect();
  // libpq prints notices to standard error by default. DROP ... IF EXISTS on a missing database
  // raises one, so the whole table runs under the capture.
  std::string printed = captureStderr([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      auto r = conn.Exec(c.sql, c.params);
      EXPECT_EQ(r ? "" : r.error().Text(), c.error);
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrorKind::Server));
      }
    }
    // Raises both levels on purpose, so that the check for empty output below has something to
    // catch.
    EXPECT_TRUE(conn.Exec("DO $$ BEGIN RAISE NOTICE 'a notice'; RAISE WARNING 'a warning'; END $$"));
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(cluster_->Query("SELECT datname FROM pg_database WHERE datname = 'layer db'"), std::vector<std::string>{});
}

TEST_F(PostgresLayer, ConnectFailuresNameTheServerButNeverThePassword) {
  // Holds blanks, quotes, "=" and a backslash, the characters that matter to a connection string
  // parser. Its tail "at all" is what the loop searches for in the error texts.
  const std::string wrong = "not the 'password' = \\ at all";
  int closedPort = testsupport::FreePort();
  const std::string refused = "connection to server at \"127.0.0.1\", port " + std::to_string(closedPort) +
                              " failed: Connection refused\n\tIs the server running on that host and accepting "
                              "TCP/IP connections?";
  struct Case {
    std::string name;
    // The attempts run while the table is being built; the loop only looks at their results.
    platform::Result<Connection> got;
    std::string want;
  };
  // In the unreadable string the unquoted password ends at its first blank, so the parser takes
  // "not" as the value and then meets "the" with no "=" after it. The wanted text is general,
  // since libpq's own message would quote a word of the password.
  Case cases[] = {
      {"wrong password", Connect(params(wrong)),
       "connection to server at \"127.0.0.1\", port " + cluster_->PortText() +
           " failed: FATAL:  password authentication failed for user \"postgres\""},
      {"closed port", Connect(params(wrong, closedPort)), refused},
      {"unreadable string", ConnectString("host=127.0.0.1 password=" + wrong), "invalid connection string"},
      {"unterminated quote", ConnectString("password='" + wrong), "invalid connection string"},
      {"wrong password in a string", ConnectString(cluster_->Dsn("postgres", "postgres", wrong)),
       "connection to server at \"127.0.0.1\", port " + cluster_->PortText() +
           " failed: FATAL:  password authentication failed for user \"postgres\""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Text(), c.want);
    EXPECT_EQ(c.got.error().Text().find("at all"), std::string::npos);
  }
  // The same kind of string with the right password connects, so the refusals above come from the
  // password and not from the string's form.
  auto good = ConnectString(cluster_->Dsn("postgres"));
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(ReadAll(*good->Query("SELECT current_user::text")).value(), std::vector<std::string>{"postgres"});
}

TEST_F(PostgresLayer, ServerIsWhereTheConnectionWentAsLibpqSaysIt) {
  const std::string port = cluster_->PortText();
  const std::string dsn = cluster_->Dsn();
  const std::string noHostOrPort = dsn.substr(dsn.find("user="));
  const std::string socketDir = cluster_->SocketDir().string();
  const std::string closedPort = std::to_string(testsupport::FreePort());
  const struct {
    const char* name;
    const char* pghost;
    const char* pgport;
    std::string conninfo;
    std::string want;
  } cases[] = {
      {"named", nullptr, nullptr, dsn, "127.0.0.1:" + port},
      {"named by name", nullptr, nullptr, "host=localhost port=" + port + " " + noHostOrPort, "localhost:" + port},
      {"from PGHOST and PGPORT", "127.0.0.1", port.c_str(), noHostOrPort, "127.0.0.1:" + port},
      {"a socket directory", socketDir.c_str(), port.c_str(), noHostOrPort, socketDir + ":" + port},
      {"the second host, where the first refused", nullptr, nullptr,
       "host=127.0.0.1,localhost port=" + closedPort + "," + port + " " + noHostOrPort, "localhost:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv pghost("PGHOST", c.pghost);
    ScopedEnv pgport("PGPORT", c.pgport);
    auto conn = ConnectString(c.conninfo);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(conn->Server(), c.want);
    conn->Close();
    EXPECT_EQ(conn->Server(), "");
  }
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again: "." to ".." in "a.a" gives "a..a" and stops. from must not be empty, as an empty text is
// found everywhere and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(PostgresLayer, NoErrorShowsAPasswordThatWentIntoTheConnection) {
  // An empty value takes what follows the blanks after "=" as its own, so
  // libpq quotes "password=..." back as a bad sslmode, port or host.
  const std::string pw = "Pw1-s3cret";
  const std::string port = cluster_->PortText();
  struct Case {
    std::string dsn;
    std::string want;
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=5432 user=u sslmode= password=" + pw + " dbname=meta", "invalid sslmode value: \"***\""},
      {"host=127.0.0.1 port= password=" + pw + " dbname=meta",
       "invalid integer value \"***\" for connection option \"port\""},
      {"host=127.0.0.1 port=5432password=" + pw + " dbname=meta",
       "invalid integer value \"***\" for connection option \"port\""},
      {"hostaddr= password=" + pw + " dbname=meta", "could not parse network address \"***\": Name or service not known"},
      // What the resolver says about such a name differs between systems.
      {"host= password=" + pw + " dbname=meta", replaced(LibpqError("host= password=" + pw), "password=" + pw, "***")},
      {"host=127.0.0.1 port=" + port + " user=postgres sslmode=disable password=" + pw,
       "connection to server at \"127.0.0.1\", port " + port +
           " failed: FATAL:  password authentication failed for user \"postgres\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto got = ConnectString(c.dsn);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_NE(LibpqError(cases[0].dsn).find(pw), std::string::npos) << "libpq no longer quotes the value";

  // The password libpq takes from the environment, and a password inside
  // another option given as a parameter.
  {
    ScopedEnv env("PGPASSWORD", "env-s3cret");
    auto got = ConnectString("host=127.0.0.1 sslmode=env-s3cret");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid sslmode value: \"***\"");
  }
  auto params = Connect(std::vector<Param>{{"host", "127.0.0.1"}, {"sslmode", "x password=p-s3cret"}});
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error().Text(), "invalid sslmode value: \"***\"");
}

TEST_F(PostgresLayer, StatementErrorsMaskTheConnectionsPassword) {
  // Sent as a statement parameter, the password fails the cast to integer and the server quotes it
  // in its error.
  const std::vector<std::string> pw = {cluster_->SuperuserPassword()};
  const std::string want = "ERROR:  invalid input syntax for type integer: \"***\"";
  Connection conn = connect();
  auto exec = conn.Exec("SELECT $1::int", pw);
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().Text(), want);
  auto query = conn.Query("SELECT $1::int::text", pw);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().Text(), want);
  // The failure comes with the second row, as an iteration error.
  auto started = conn.Query("SELECT (CASE WHEN g > 1 THEN $1 ELSE '1' END)::int::text FROM generate_series(1, 2) g", pw);
  // Row one casts '1', so the query itself starts well; only row two casts the password.
  ASSERT_TRUE(started) << started.error().Text();
  auto rows = ReadAll(std::move(*started));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), want);
}

TEST(ConnectTimeout, TenSecondsUnlessTheConnectionOrTheEnvironmentSays) {
  const std::vector<Param> plain = {{"host", "h"}, {"dbname", "d"}};
  const std::vector<Param> named = {{"host", "h"}, {"connect_timeout", "3"}};
  struct Case {
    std::string name;
    std::vector<Param> params;
    // Null is the case where the variable says nothing; an empty value is expected to count the
    // same.
    const char* env;  // PGCONNECT_TIMEOUT
    std::vector<Param> want;
  };
  // The default goes to the end and the given order stays. With the variable at "4" the list is
  // unchanged, because libpq reads PGCONNECT_TIMEOUT by itself and an explicit option would
  // override it.
  const Case cases[] = {
      {"nothing says", plain, nullptr, {{"host", "h"}, {"dbname", "d"}, {"connect_timeout", "10"}}},
      {"the connection says", named, nullptr, named},
      {"the environment says", plain, "4", plain},
      {"the environment holds nothing", plain, "", {{"host", "h"}, {"dbname", "d"}, {"connect_timeout", "10"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("PGCONNECT_TIMEOUT", c.env);
    std::vector<Param> got = WithDefaultConnectTimeout(c.params);
    // Stops on a size mismatch, so the loop below cannot index past the shorter list.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].keyword + "=" + got[i].value, c.want[i].keyword + "=" + c.want[i].value);
    }
  }
}

// Every session waits for a lock at most 10 seconds, unless it has a
// lock_timeout of its own, which stays: from the connection's options,
// PGOPTIONS, its role's or its database's settings. A zero is none.
TEST_F(PostgresLayer, ASessionWaitsForALockTenSecondsUnlessItHasItsOwnLimit) {
  cluster_->Exec("CREATE ROLE lock_own LOGIN PASSWORD 'pw'; ALTER ROLE lock_own SET lock_timeout = '3s'");
  cluster_->Exec("CREATE ROLE lock_zero LOGIN PASSWORD 'pw'; ALTER ROLE lock_zero SET lock_timeout = 0");
  cluster_->Exec("CREATE DATABASE lock_db");
  cluster_->Exec("ALTER DATABASE lock_db SET lock_timeout = '4s'");
  struct Case {
    std::string name, user, db, options;
    const char* pgoptions;
    std::string want;
  };
  const Case cases[] = {
      {"nothing says", "postgres", "postgres", "", nullptr, "10s"},
      {"the connection's options", "postgres", "postgres", "-c lock_timeout=2s", nullptr, "2s"},
      {"the connection's options say 0", "postgres", "postgres", "-c lock_timeout=0", nullptr, "10s"},
      {"PGOPTIONS", "postgres", "postgres", "", "-c lock_timeout=5s", "5s"},
      {"the role", "lock_own", "postgres", "", nullptr, "3s"},
      {"the role says 0", "lock_zero", "postgres", "", nullptr, "10s"},
      {"the database", "postgres", "lock_db", "", nullptr, "4s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv pgoptions("PGOPTIONS", c.pgoptions);
    std::vector<Param> p = {{"host", "127.0.0.1"}, {"port", cluster_->PortText()}, {"user", c.user},
                            {"password", c.user == "postgres" ? cluster_->SuperuserPassword() : "pw"},
                            {"dbname", c.db}, {"sslmode", "disable"}};
    if (!c.options.empty()) p.push_back({"options", c.options});
    auto conn = Connect(p);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(platform::postgres::QueryAll(*conn, "SHOW lock_timeout").value(), std::vector<std::string>{c.want});
  }
}

TEST_F(PostgresLayer, DatabaseOpensWithoutContactAndConnectsAtPing) {
  // Option names are checked when the handle is opened, without a server.
  auto bad = Database::Open({{"host", "127.0.0.1"}, {"bogus", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid connection option \"bogus\"");

  int closedPort = testsupport::FreePort();
  auto unreachable = Database::Open(params("pw", closedPort));
  ASSERT_TRUE(unreachable) << "open must not contact the server";
  auto ping = unreachable->Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Text().starts_with("connection to server at \"127.0.0.1\", port " +
                                              std::to_string(closedPort) + " failed: Connection refused"));

  auto db = Database::Open(params(cluster_->SuperuserPassword()));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Ping());
  // The second ping goes through a handle that is already connected.
  ASSERT_TRUE(db->Ping());
  // Roles belong to the whole cluster, so this one outlives the connection; the last statement of
  // the test drops it again.
  ASSERT_TRUE(db->Exec("CREATE ROLE \"layer role\""));
  EXPECT_EQ(ReadAll(*db->Query("SELECT rolname::text FROM pg_roles WHERE rolname = $1",
                               std::vector<std::string>{"layer role"}))
                .value(),
            std::vector<std::string>{"layer role"});
  db->Close();
  EXPECT_TRUE(db->Exec("DROP ROLE \"layer role\"")) << "a closed handle connects again";
}

TEST(PgCluster, StartsStopsAndClonesIndependentClusters) {
  auto a = PgCluster::Start();
  testsupport::PgClusterOptions other;
  // A different password for each cluster lets the login checks below tell the two servers apart.
  other.superuserPassword = "other";
  auto b = PgCluster::Start(other);
  EXPECT_NE(a->Port(), b->Port());
  a->Exec("CREATE TABLE only_in_a(x int)");
  EXPECT_EQ(a->Query("SELECT relname::text FROM pg_class WHERE relname = 'only_in_a'"),
            std::vector<std::string>{"only_in_a"});
  EXPECT_EQ(b->Query("SELECT relname::text FROM pg_class WHERE relname = 'only_in_a'"), std::vector<std::string>{});
  EXPECT_EQ(a->QueryOne("SHOW wal_level"), "logical");
  EXPECT_EQ(a->QueryOne("SHOW fsync"), "off");
  EXPECT_EQ(a->QueryOne("SELECT rolsuper::text FROM pg_roles WHERE rolname = 'postgres'"), "true");
  // Password logins over TCP: the right password works, a wrong one does not.
  EXPECT_TRUE(ConnectString(a->Dsn("postgres")));
  EXPECT_TRUE(ConnectString(b->Dsn("postgres")));
  // This is the password of b, so a refusal shows that a kept its own.
  EXPECT_FALSE(ConnectString(a->Dsn("postgres", "postgres", "other")));
  a->Stop();
  // a still gives its connection string after the stop, but nobody answers there, while b goes on.
  EXPECT_FALSE(ConnectString(a->Dsn("postgres")));
  EXPECT_TRUE(ConnectString(b->Dsn("postgres")));
}

TEST(PgCluster, HoldsAReplicationSlotActive) {
  auto c = PgCluster::Start();
  c->Exec("SELECT pg_create_physical_replication_slot('held')");
  {
    // active_pid is NULL while a slot is idle, so matching the holder's backend shows that the
    // slot is really in use. The inner block ends the holder while the server is still running.
    auto holder = c->HoldSlot("held");
    EXPECT_EQ(c->QueryOne("SELECT active_pid::text FROM pg_replication_slots WHERE slot_name = 'held'"),
              std::to_string(holder->BackendPid()));
  }
}

}  // namespace
