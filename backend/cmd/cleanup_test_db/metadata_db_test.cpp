#include <gtest/gtest.h>

#include "cmd/cleanup_test_db/stage_test_support.h"
#include "cmd/cleanup_test_db/stages.h"
#include "testsupport/pg_cluster.h"

namespace cleanup {
namespace {

using testing::CapturedLog;
using testsupport::PgCluster;

// A lone double quote becomes four: the outer pair around a doubled one. Single quotes and
// backslashes have no special meaning inside a quoted identifier and must pass unchanged.
TEST(QuoteIdentifier, DoublesInnerDoubleQuotesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"meta", "\"meta\""},       {"we\"ird", "\"we\"\"ird\""}, {"\"", "\"\"\"\""},
      {"", "\"\""},               {"it's", "\"it's\""},         {"Mixed Case", "\"Mixed Case\""},
      {"back\\'slash", "\"back\\'slash\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteIdentifier(in), want) << in;
}

// Gives each test a server of its own, so databases and roles created by one never reach another.
// The stage keeps its connections until the process ends, so they can still be open when a test is
// torn down.
class MetadataDbReset : public ::testing::Test {
 protected:
  void SetUp() override { cluster_ = PgCluster::Start(); }

  Result<> reset(const std::string& dsn) {
    config::EnvVariables env;
    env.DatabaseDsn = dsn;
    return resetMetadataDb(capture_.log, env, learned_);
  }
  // Templates are left out, so on a new server the list is just "postgres"; sorting makes it
  // comparable with a fixed vector.
  std::vector<std::string> databases() {
    return cluster_->Query("SELECT datname FROM pg_database WHERE NOT datistemplate ORDER BY datname");
  }
  void expectNoSecret(const std::string& error) {
    for (const std::string& secret : {cluster_->SuperuserPassword(), kWrongPassword}) {
      EXPECT_EQ(capture_.sink->Text().find(secret), std::string::npos);
      EXPECT_EQ(error.find(secret), std::string::npos);
    }
  }

  // The space and single quotes force this password through the quoting and escaping of a
  // connection string value.
  const std::string kWrongPassword = "not-the-pw 'x'";

  std::unique_ptr<PgCluster> cluster_;
  CapturedLog capture_;
  MetadataServer learned_;
};

TEST_F(MetadataDbReset, DropsABusyDatabaseWithForceAndCreatesItEmpty) {
  cluster_->Exec("CREATE DATABASE meta");
  cluster_->Exec("CREATE TABLE records(id int); INSERT INTO records VALUES (1)", "meta");
  // Held open across the reset: without FORCE, PostgreSQL refuses to drop a database that has
  // another session on it.
  auto session = cluster_->OpenSession("meta");

  auto r = reset(cluster_->Dsn("meta"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(capture_.sink->Lines(), (std::vector<std::string>{
                                        "level=INFO msg=\"resetting metadata DB\" db=meta",
                                        "level=INFO msg=\"metadata DB reset complete\" db=meta",
                                    }));
  // A database called meta exists before and after, so the missing table is what proves it was
  // replaced.
  EXPECT_EQ(cluster_->Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta"),
            std::vector<std::string>{});
  EXPECT_EQ(databases(), (std::vector<std::string>{"meta", "postgres"}));
  // What it learned of the server, before the drop, for the instance stage.
  EXPECT_EQ(learned_.db, "meta");
  EXPECT_EQ(learned_.identity.port, cluster_->PortText());
  EXPECT_EQ(learned_.identity.systemId, cluster_->QueryOne("SELECT system_identifier FROM pg_control_system()"));
  // The stage's own connection to "postgres" stays open after it returns.
  EXPECT_EQ(cluster_->QueryOne("SELECT count(*) FROM pg_stat_activity WHERE client_addr IS NOT NULL "
                               "AND datname = 'postgres' AND usename = 'postgres'"),
            "1");
  expectNoSecret("");
}

TEST_F(MetadataDbReset, OutcomesByConnectionString) {
  const std::string port = cluster_->PortText();
  // Keys are case-sensitive: DBNAME is not the database.
  std::string noDbname = cluster_->Dsn("fresh");
  // Six characters are replaced, the keyword without its "=", so the value stays attached to the
  // renamed key.
  noDbname.replace(noDbname.find("dbname="), 6, "DBNAME");
  struct Case {
    std::string name;
    std::string dsn;
    std::vector<std::string> lines;
    std::string error;
    std::vector<std::string> databasesAfter;
  };
  // The rows depend on their order, because all run on one server: "fresh" from the first and the
  // quoted name from the second appear in every later list. An empty lines column means the string
  // was refused before the stage logged anything; a failed connection or drop comes after the
  // first line.
  const Case cases[] = {
      {"missing target is created", cluster_->Dsn("fresh"),
       {"level=INFO msg=\"resetting metadata DB\" db=fresh", "level=INFO msg=\"metadata DB reset complete\" db=fresh"},
       "",
       {"fresh", "postgres"}},
      {"double quote in the name", cluster_->Dsn("we\"ird"),
       {"level=INFO msg=\"resetting metadata DB\" db=\"we\\\"ird\"",
        "level=INFO msg=\"metadata DB reset complete\" db=\"we\\\"ird\""},
       "",
       {"fresh", "postgres", "we\"ird"}},
      {"the maintenance database itself", cluster_->Dsn("postgres"),
       {"level=INFO msg=\"resetting metadata DB\" db=postgres"},
       "drop database postgres: ERROR:  cannot drop the currently open database",
       {"fresh", "postgres", "we\"ird"}},
      {"wrong password", cluster_->Dsn("fresh", "postgres", kWrongPassword),
       {"level=INFO msg=\"resetting metadata DB\" db=fresh"},
       "connect to system postgres DB: connection to server at \"127.0.0.1\", port " + port +
           " failed: FATAL:  password authentication failed for user \"postgres\"",
       {"fresh", "postgres", "we\"ird"}},
      // libpq skips the blanks after "=": the sslmode is "password=...".
      {"empty sslmode before the password",
       "host=127.0.0.1 port=" + port + " user=postgres sslmode= password=Pw1-meta dbname=fresh",
       {"level=INFO msg=\"resetting metadata DB\" db=fresh"},
       "connect to system postgres DB: invalid sslmode value: \"***\"",
       {"fresh", "postgres", "we\"ird"}},
      {"no dbname", noDbname,
       {}, "parse TEST_DATABASE_DSN: DSN missing dbname", {"fresh", "postgres", "we\"ird"}},
      {"URL form", "postgresql://postgres:" + kWrongPassword + "@127.0.0.1:" + port + "/fresh",
       {}, "parse TEST_DATABASE_DSN: a URL is not supported, write it as key=value pairs",
       {"fresh", "postgres", "we\"ird"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so that lines from earlier rows are not counted.
    capture_ = CapturedLog();
    auto r = reset(c.dsn);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
    EXPECT_EQ(capture_.sink->Lines(), c.lines);
    EXPECT_EQ(databases(), c.databasesAfter);
    expectNoSecret(r ? "" : r.error().Text());
  }
}

// The server is known before anything is dropped: a user who may not read
// its identity drops nothing.
TEST_F(MetadataDbReset, AServerItCannotIdentifyKeepsTheDatabase) {
  cluster_->Exec("CREATE ROLE owner LOGIN CREATEDB PASSWORD 'owner-pw'; "
                 "REVOKE EXECUTE ON FUNCTION pg_postmaster_start_time() FROM PUBLIC");
  // Sent separately because CREATE DATABASE cannot run in a transaction block, which several
  // statements in one string would form. Owning meta and having CREATEDB, the role could drop and
  // recreate it, so only the unreadable identity stops the stage.
  cluster_->Exec("CREATE DATABASE meta OWNER owner");
  cluster_->Exec("CREATE TABLE records(id int)", "meta");

  auto r = reset(cluster_->Dsn("meta", "owner", "owner-pw"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read server identity: ERROR:  permission denied for function pg_postmaster_start_time");
  EXPECT_EQ(capture_.sink->Lines(), std::vector<std::string>{"level=INFO msg=\"resetting metadata DB\" db=meta"});
  EXPECT_EQ(cluster_->Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta"),
            std::vector<std::string>{"records"});
  // The result is assigned only once the identity has been read, so after this failure it keeps
  // its initial empty name.
  EXPECT_EQ(learned_.db, "");
}

// A user who owns the database but may not create one: the drop goes
// through, the creation fails, and the error names that step.
TEST_F(MetadataDbReset, AnOwnerWhoMayNotCreateDatabasesEndsWithoutIt) {
  const std::string password = "dropper 's3cret' pw";
  cluster_->Exec("CREATE ROLE dropper LOGIN NOCREATEDB PASSWORD $pw$" + password + "$pw$");
  cluster_->Exec("CREATE DATABASE meta OWNER dropper");
  cluster_->Exec("CREATE TABLE records(id int)", "meta");

  auto r = reset(cluster_->Dsn("meta", "dropper", password));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "create database meta: ERROR:  permission denied to create database");
  EXPECT_EQ(capture_.sink->Lines(), std::vector<std::string>{"level=INFO msg=\"resetting metadata DB\" db=meta"});
  EXPECT_EQ(databases(), std::vector<std::string>{"postgres"});
  EXPECT_EQ(learned_.db, "meta");
  EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos);
  EXPECT_EQ(capture_.sink->Text().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace cleanup
