// The PostgreSQL stages against servers that fail under them: the metadata
// server going away in the middle of its stage and coming back, a test
// instance stopped half-way through its reset, peers that answer the
// client's first message with bytes of no protocol, and ports that accept
// connections and never answer. Each run ends with the driver's one ERROR
// line and status 1, and nothing after the failure is touched. Besides,
// slots held by live streaming clients when the reset comes.

#include <gtest/gtest.h>

#include <memory>

#include "faults/fault_support.h"
#include "testsupport/garbage_server.h"
#include "testsupport/instances.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/redis_server.h"
#include "testsupport/tcp_proxy.h"

namespace {

using faults::ExpectFailedRun;
using faults::Concat;
using faults::kMetaComplete;
using faults::kResettingMeta;
using faults::kValkeyLines;
using faults::StageLines;
using testsupport::PgCluster;

// What a peer that is not a PostgreSQL server may answer.
constexpr const char* kGarbage = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
// What the client reports when the server goes away under a statement.
const std::string kClosed =
    "server closed the connection unexpectedly\\n\\tThis probably means the server terminated abnormally\\n\\t"
    "before or while processing the request.";

const testsupport::InstanceState kSeeded = {"leftover,postgres", "leftover_role,postgres,testuser", "dumpvault_slot_1"};

// The driver's ERROR line; error is the text as the line writes it, with
// quotes and control characters escaped.
std::string errorLine(const std::string& message, const std::string& error) {
  return "msg=\"" + message + "\" error=\"" + error + "\"";
}

// The client's account of a peer on port that answered its first message
// with kGarbage.
std::string notAServer(const std::string& port) {
  return "connection to server at \\\"127.0.0.1\\\", port " + port +
         " failed: expected authentication request from server, but received H";
}

// The client's account of a peer on port that took the connection and
// never answered, once the default limit of a connection attempt is over.
std::string neverAnswered(const std::string& port) {
  return "connection to server at \\\"127.0.0.1\\\", port " + port + " failed: timeout expired";
}

class PostgresFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::RedisServerOptions valkeyOptions;
    valkeyOptions.requirePass = faults::kValkeyPassword;
    valkey_ = std::make_unique<testsupport::RedisServer>(valkeyOptions);
    metadata_ = startMetadata();
    settings_ = faults::BaseSettings();
    settings_["VALKEY_PORT"] = std::to_string(valkey_->Port());
    settings_["TEST_DATABASE_DSN"] = faults::MetadataDsn(metadata_->Port());
  }

  // A metadata server whose database "meta" holds a table.
  static std::unique_ptr<PgCluster> startMetadata() {
    auto c = PgCluster::Start(faults::ClusterOptions());
    c->Exec("CREATE DATABASE meta");
    c->Exec("CREATE TABLE records(id int)", "meta");
    return c;
  }

  static bool hasRecords(const PgCluster& c) {
    return c.Query("SELECT relname FROM pg_class WHERE relname = 'records'", "meta") ==
           std::vector<std::string>{"records"};
  }

  testsupport::RunResult run() const { return tree_.Run(settings_); }

  std::unique_ptr<testsupport::RedisServer> valkey_;
  std::unique_ptr<PgCluster> metadata_;
  faults::Settings settings_;
  faults::SourceTree tree_;
};

TEST_F(PostgresFaults, TheMetadataServerRestartingDuringItsStageEndsTheRun) {
  // The server goes down as the drop arrives and is back at once at the same
  // address, with the database still in place: the stage must not quietly
  // connect again and carry on.
  std::unique_ptr<PgCluster> restarted = startMetadata();
  auto restart = [&](testsupport::TcpProxy& proxy) {
    metadata_->Stop();
    proxy.SetUpstream(restarted->Port());
  };
  testsupport::TcpProxy proxy(metadata_->Port(), {"DROP DATABASE", 1, restart});
  settings_["TEST_DATABASE_DSN"] = faults::MetadataDsn(proxy.Port());
  testsupport::RunResult r = run();

  ExpectFailedRun(r);
  EXPECT_TRUE(proxy.Triggered());
  EXPECT_EQ(StageLines(r), Concat(kValkeyLines, {kResettingMeta, errorLine("failed to reset metadata DB",
                                                                           "drop database meta: " + kClosed)}));
  EXPECT_EQ(proxy.Connections(), 1);
  EXPECT_TRUE(hasRecords(*restarted));
}

TEST_F(PostgresFaults, AnInstanceStoppedAfterItsSlotsEndsTheRunThere) {
  std::unique_ptr<PgCluster> first = faults::StartSeededInstance();
  std::unique_ptr<PgCluster> others = faults::StartSeededInstance();
  // The slots and the leftover database are gone by the time "testdb" is
  // created; the server stops before the roles are reached.
  testsupport::TcpProxy proxy(first->Port(),
                              {"CREATE DATABASE \"testdb\"", 1, [&](testsupport::TcpProxy&) { first->Stop(); }});
  faults::SetInstancePorts(settings_, others->PortText());
  settings_["TEST_LOGICAL_POSTGRES_12_PORT"] = proxy.PortText();
  testsupport::RunResult r = run();

  ExpectFailedRun(r);
  EXPECT_TRUE(proxy.Triggered());
  const std::string port = proxy.PortText();
  EXPECT_EQ(
      StageLines(r),
      Concat(kValkeyLines, {kResettingMeta, kMetaComplete,
                            "msg=\"dropped leftover replication slot\" pg_label=logical-12 port=" + port +
                                " slot_name=dumpvault_slot_1",
                            errorLine("failed to reset test PG containers",
                                      "PG logical-12 on 127.0.0.1:" + port + ": create database testdb: " + kClosed)}));
  EXPECT_EQ(proxy.Connections(), 1);
  EXPECT_EQ(testsupport::StateOf(*others), kSeeded) << "a later instance was touched";
}

TEST_F(PostgresFaults, GarbageOnTheMetadataPortEndsTheRun) {
  testsupport::GarbageServer garbage(kGarbage);
  settings_["TEST_DATABASE_DSN"] = faults::MetadataDsn(garbage.Port());
  testsupport::RunResult r = run();

  ExpectFailedRun(r);
  EXPECT_EQ(StageLines(r), Concat(kValkeyLines, {kResettingMeta, errorLine("failed to reset metadata DB",
                                                                           "connect to system postgres DB: " +
                                                                               notAServer(garbage.PortText()))}));
}

TEST_F(PostgresFaults, GarbageOnAnInstancePortEndsTheRunThere) {
  testsupport::GarbageServer garbage(kGarbage);
  std::unique_ptr<PgCluster> others = faults::StartSeededInstance();
  faults::SetInstancePorts(settings_, others->PortText());
  settings_["TEST_LOGICAL_POSTGRES_12_PORT"] = garbage.PortText();
  testsupport::RunResult r = run();

  ExpectFailedRun(r);
  const std::string port = garbage.PortText();
  EXPECT_EQ(StageLines(r),
            Concat(kValkeyLines, {kResettingMeta, kMetaComplete,
                                  errorLine("failed to reset test PG containers",
                                            "PG logical-12 on 127.0.0.1:" + port + ": ping: " + notAServer(port))}));
  EXPECT_EQ(testsupport::StateOf(*others), kSeeded) << "a later instance was touched";
}

// A port on which the kernel completes every connection and nobody ever
// reads or writes.
struct SilentPort {
  testsupport::UniqueFd socket;
  int port = 0;
  SilentPort() { socket = testsupport::ListenLoopback(&port); }
  std::string Text() const { return std::to_string(port); }
};

TEST_F(PostgresFaults, AMetadataPortThatNeverAnswersEndsTheRunAtTheConnectTimeout) {
  SilentPort silent;
  settings_["TEST_DATABASE_DSN"] = faults::MetadataDsn(silent.port);
  testsupport::RunResult r = run();

  ExpectFailedRun(r);
  EXPECT_EQ(StageLines(r), Concat(kValkeyLines, {kResettingMeta, errorLine("failed to reset metadata DB",
                                                                           "connect to system postgres DB: " +
                                                                               neverAnswered(silent.Text()))}));
}

TEST_F(PostgresFaults, AnInstancePortThatNeverAnswersEndsTheRunAtTheConnectTimeout) {
  SilentPort silent;
  std::unique_ptr<PgCluster> others = faults::StartSeededInstance();
  faults::SetInstancePorts(settings_, others->PortText());
  settings_["TEST_LOGICAL_POSTGRES_12_PORT"] = silent.Text();
  testsupport::RunResult r = run();

  ExpectFailedRun(r);
  const std::string port = silent.Text();
  EXPECT_EQ(StageLines(r), Concat(kValkeyLines, {kResettingMeta, kMetaComplete,
                                                 errorLine("failed to reset test PG containers",
                                                           "PG logical-12 on 127.0.0.1:" + port +
                                                               ": ping: " + neverAnswered(port))}));
  EXPECT_EQ(testsupport::StateOf(*others), kSeeded) << "a later instance was touched";
}

// An instance whose three service slots are held by live streaming
// clients: pg_receivewal where Debian's can stream from the server, else
// the harness's own replication sessions.
struct HeldSlots {
  std::unique_ptr<PgCluster> cluster;
  std::vector<std::unique_ptr<testsupport::WalReceiver>> receivers;
  std::vector<std::unique_ptr<testsupport::PgSession>> sessions;
};

const std::vector<std::string> kHeldSlotNames = {"dumpvault_slot_1", "dumpvault_basebackup_2", "dumpvault_slot_3"};

HeldSlots holdServiceSlots(const std::filesystem::path& binDir) {
  testsupport::PgClusterOptions options;
  options.binDir = binDir;
  HeldSlots held{PgCluster::Start(options), {}, {}};
  held.cluster->Exec("CREATE ROLE testuser LOGIN SUPERUSER PASSWORD $pw$" + std::string(faults::kInstancePassword) +
                     "$pw$");
  const bool receivewal = std::stoi(held.cluster->QueryOne("SHOW server_version_num")) < 160000;
  for (const std::string& slot : kHeldSlotNames) {
    held.cluster->Exec("SELECT pg_create_physical_replication_slot('" + slot + "')");
    if (receivewal) {
      held.receivers.push_back(held.cluster->ReceiveWal(slot));
    } else {
      held.sessions.push_back(held.cluster->HoldSlot(slot));
    }
  }
  return held;
}

TEST_F(PostgresFaults, SlotsHeldByLiveClientsAreDroppedOnceTheirHoldersLetGo) {
  const auto bin12 = testsupport::PgBuildBinDir(12);
  const auto bin18 = testsupport::PgBuildBinDir(18);
  if (!bin12 || !bin18) GTEST_SKIP() << "needs the PostgreSQL 12 and 18 builds, which scripts/testenv up installs";
  HeldSlots old = holdServiceSlots(*bin12);
  HeldSlots current = holdServiceSlots(*bin18);
  // The logical instances are the 12 server, the physical ones the 18 one:
  // the first of each finds the held slots.
  for (const auto& instance : testsupport::kTestInstances) {
    const bool logical = std::string_view(instance.label).starts_with("logical-");
    settings_[instance.portKey] = (logical ? old : current).cluster->PortText();
  }
  testsupport::RunResult r = run();

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "the output holds a password";
  std::vector<std::string> want = Concat(kValkeyLines, {kResettingMeta, kMetaComplete});
  for (const auto& instance : testsupport::kTestInstances) {
    const std::string label = instance.label;
    const std::string bound = " pg_label=" + label + " port=" + settings_[instance.portKey];
    if (label == "logical-12" || label == "physical-17") {
      for (const std::string& slot : kHeldSlotNames) {
        want.push_back("msg=\"dropped leftover replication slot\"" + bound + " slot_name=" + slot);
      }
    }
    want.push_back("msg=\"test PG container reset complete\"" + bound);
  }
  EXPECT_EQ(StageLines(r), want);
  EXPECT_EQ(old.cluster->QueryOne("SELECT count(*) FROM pg_replication_slots"), "0");
  EXPECT_EQ(current.cluster->QueryOne("SELECT count(*) FROM pg_replication_slots"), "0");
}

}  // namespace
