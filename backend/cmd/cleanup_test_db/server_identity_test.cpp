// The identity of a server, read by the users the command logs in as on
// the metadata server and on the instances, and what it makes the
// instance reset keep.

#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/cleanup_test_db/stages.h"
#include "testsupport/pg_cluster.h"

namespace cleanup {
namespace {

namespace pg = platform::postgres;
using testsupport::PgCluster;

TEST(SameServer, NeedsThePortAndTheSystemIdOrWhereOneIsUnknownTheStart) {
  const ServerIdentity base = {"1797872215241673", "5432", "7721802364029199229"};
  const std::string laterStart = "1797872215241674";
  const struct {
    const char* name;
    ServerIdentity other;
    bool same;
  } cases[] = {
      {"all three", base, true},
      {"another start: restarted, or a copy of its data directory", {laterStart, base.port, base.systemId}, true},
      {"another port", {base.startedAt, "5433", base.systemId}, false},
      {"another port and start", {laterStart, "5433", base.systemId}, false},
      {"another system id", {base.startedAt, base.port, "7721802364029199230"}, false},
      {"the system id unreadable on one side", {base.startedAt, base.port, ""}, true},
      {"the system id unreadable on one side, another start", {laterStart, base.port, ""}, false},
      {"the system id unreadable on one side, another port", {base.startedAt, "5433", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameServer(base, c.other), c.same) << c.name;
    EXPECT_EQ(sameServer(c.other, base), c.same) << c.name;
  }
  EXPECT_TRUE(sameServer({base.startedAt, base.port, ""}, {base.startedAt, base.port, ""}));
  EXPECT_FALSE(sameServer({base.startedAt, base.port, ""}, {"", base.port, ""}));
  EXPECT_FALSE(sameServer({base.startedAt, base.port, ""}, {laterStart, base.port, ""}));
}

std::string onLocalhost(std::string dsn) {
  const std::string ip = "host=127.0.0.1";
  dsn.replace(dsn.find(ip), ip.size(), "host=localhost");
  return dsn;
}

class ServerIdentityRead : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = PgCluster::Start();
    other_ = PgCluster::Start();
  }

  ServerIdentity viaConnection(const std::string& dsn) {
    auto conn = pg::ConnectString(dsn);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return {};
    auto id = readServerIdentity(*conn);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : ServerIdentity{};
  }
  Result<ServerIdentity> viaDatabase(const PgCluster& c, const std::string& user, const std::string& password) {
    auto db = pg::Database::Open({{"host", c.Host()}, {"port", c.PortText()}, {"user", user},
                                  {"password", password}, {"dbname", "postgres"}, {"sslmode", "disable"}});
    if (!db) return Fail(db.error());
    return readServerIdentity(*db);
  }

  std::unique_ptr<PgCluster> cluster_;
  std::unique_ptr<PgCluster> other_;
};

TEST_F(ServerIdentityRead, IsTheSameByAnyNameAndForAnyUser) {
  // A plain user with its own time zone and float output, who may not call
  // pg_control_system().
  cluster_->Exec("CREATE ROLE plain LOGIN PASSWORD 'plain-pw'; "
                 "ALTER ROLE plain SET timezone = 'Asia/Tokyo'; ALTER ROLE plain SET extra_float_digits = 0; "
                 "REVOKE EXECUTE ON FUNCTION pg_control_system() FROM PUBLIC");
  const ServerIdentity super = viaConnection(onLocalhost(cluster_->Dsn()));
  EXPECT_EQ(super.port, cluster_->PortText());
  EXPECT_EQ(super.systemId, cluster_->QueryOne("SELECT system_identifier FROM pg_control_system()"));
  EXPECT_EQ(super.startedAt,
            cluster_->QueryOne("SELECT (extract(epoch FROM pg_postmaster_start_time()) * 1000000)::bigint"));

  auto plain = viaDatabase(*cluster_, "plain", "plain-pw");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->startedAt, super.startedAt);
  EXPECT_EQ(plain->port, super.port);
  EXPECT_EQ(plain->systemId, "");
  EXPECT_TRUE(sameServer(*plain, super));

  auto elsewhere = viaDatabase(*other_, "postgres", other_->SuperuserPassword());
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  EXPECT_FALSE(sameServer(*elsewhere, super));
  EXPECT_FALSE(sameServer(*elsewhere, *plain));
}

// Read before and after a restart of the server: the superuser, who reads
// the system identifier, still sees the same server; a user who may not
// read it has only the start, which the restart changed.
TEST_F(ServerIdentityRead, IsTheSameAfterARestartWhereTheSystemIdIsRead) {
  cluster_->Exec("CREATE ROLE plain LOGIN PASSWORD 'plain-pw'; "
                 "REVOKE EXECUTE ON FUNCTION pg_control_system() FROM PUBLIC");
  const ServerIdentity before = viaConnection(cluster_->Dsn());
  auto plainBefore = viaDatabase(*cluster_, "plain", "plain-pw");
  ASSERT_TRUE(plainBefore) << plainBefore.error().Text();
  cluster_->Restart();
  const ServerIdentity after = viaConnection(cluster_->Dsn());
  auto plainAfter = viaDatabase(*cluster_, "plain", "plain-pw");
  ASSERT_TRUE(plainAfter) << plainAfter.error().Text();

  EXPECT_NE(after.startedAt, before.startedAt);
  EXPECT_EQ(after.systemId, before.systemId);
  EXPECT_TRUE(sameServer(before, after));
  EXPECT_FALSE(sameServer(*plainBefore, *plainAfter));
  EXPECT_FALSE(sameServer(*plainBefore, after));
}

TEST_F(ServerIdentityRead, AStartTimeNobodyMayReadFailsTheRead) {
  cluster_->Exec("CREATE ROLE plain LOGIN PASSWORD 'plain-pw'; "
                 "REVOKE EXECUTE ON FUNCTION pg_postmaster_start_time() FROM PUBLIC");
  auto id = viaDatabase(*cluster_, "plain", "plain-pw");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "read server identity: ERROR:  permission denied for function pg_postmaster_start_time");
}

TEST_F(ServerIdentityRead, TheDatabasesToDropLeaveOutTheMetadataDatabaseOnItsServerOnly) {
  for (const PgCluster* c : {cluster_.get(), other_.get()}) {
    c->Exec("CREATE DATABASE meta");
    c->Exec("CREATE DATABASE leftover");
  }
  const MetadataServer metadata = {viaConnection(onLocalhost(cluster_->Dsn())), "meta"};
  const struct {
    const char* name;
    const PgCluster* server;
    MetadataServer metadata;
    std::vector<std::string> names;
    bool kept;
  } cases[] = {
      {"the metadata server", cluster_.get(), metadata, {"leftover"}, true},
      {"another server", other_.get(), metadata, {"leftover", "meta"}, false},
      {"nothing learned", cluster_.get(), {}, {"leftover", "meta"}, false},
      {"a metadata database that is not there", cluster_.get(), {metadata.identity, "gone"}, {"leftover", "meta"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = pg::Database::Open({{"host", c.server->Host()}, {"port", c.server->PortText()}, {"user", "postgres"},
                                  {"password", c.server->SuperuserPassword()}, {"dbname", "postgres"}});
    ASSERT_TRUE(db);
    auto got = databasesToDrop(*db, c.metadata);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> names = got->names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(got->keptMetadataDb, c.kept);
  }
}

}  // namespace
}  // namespace cleanup
