// The PostgreSQL stages against servers that fail under them: the metadata
// server going away in the middle of its stage and coming back, a test
// instance stopped half-way through its reset, peers that answer the
// client's first message with bytes of no protocol, and ports that accept
// connections and never answer. Each run ends with the driver's one ERROR
// line and status 1, and nothing after the failure is touched. Besides,
// slots held by live streaming clients when the reset comes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "faults/fault_support.h"
#include "testsupport/garbage_server.h"
#include "testsupport/instances.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/tcp_proxy.h"

namespace {

using faults::ExpectFailedRun;
using faults::Concat;
using faults::kMetaComplete;
using faults::kResettingMeta;
using faults::kValkeyLines;
using faults::StageLines;
using testsupport::PgCluster;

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

// text with every "{port}" replaced by port.
std::string withPort(std::string text, const std::string& port) {
  for (size_t at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) text.replace(at, 6, port);
  return text;
}

class PostgresFaults : public ::testing::Test {
 protected:
  testsupport::RunResult run() const { return tree_.Run(settings()); }
  faults::Settings& settings() { return first_.settings; }
  const faults::Settings& settings() const { return first_.settings; }

  faults::FirstStages first_ = faults::StartFirstStages();
  faults::ScratchTree tree_;
};

TEST_F(PostgresFaults, TheMetadataServerRestartingDuringItsStageEndsTheRun) {
  // The server goes down as the drop arrives and is back at once at the same
  // address, with the database still in place: the stage must not quietly
  // connect again and carry on.
  std::unique_ptr<PgCluster> restarted = faults::StartMetadataServer();
  auto restart = [&](testsupport::TcpProxy& proxy) {
    first_.metadata->Stop();
    proxy.SetUpstream(restarted->Port());
  };
  testsupport::TcpProxy proxy(first_.metadata->Port(), {"DROP DATABASE", 1, restart});
  settings()["TEST_DATABASE_DSN"] = faults::MetadataDsn(proxy.Port());
  testsupport::RunResult r = run();

  ExpectFailedRun(r);
  EXPECT_TRUE(proxy.Triggered());
  EXPECT_EQ(StageLines(r), Concat(kValkeyLines, {kResettingMeta, errorLine("failed to reset metadata DB",
                                                                           "drop database meta: " + kClosed)}));
  EXPECT_EQ(proxy.Connections(), 1);
  EXPECT_TRUE(faults::HasRecords(*restarted));
}

TEST_F(PostgresFaults, AnInstanceStoppedAfterItsSlotsEndsTheRunThere) {
  std::unique_ptr<PgCluster> first = faults::StartSeededInstance();
  std::unique_ptr<PgCluster> others = faults::StartSeededInstance();
  // The slots and the leftover database are gone by the time "testdb" is
  // created; the server stops before the roles are reached.
  testsupport::TcpProxy proxy(first->Port(),
                              {"CREATE DATABASE \"testdb\"", 1, [&](testsupport::TcpProxy&) { first->Stop(); }});
  faults::SetInstancePorts(settings(), others->PortText());
  settings()["TEST_LOGICAL_POSTGRES_12_PORT"] = proxy.PortText();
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

// A port on which the kernel completes every connection and nobody ever
// reads or writes.
struct SilentPort {
  testsupport::UniqueFd socket;
  int port = 0;
  SilentPort() { socket = testsupport::ListenLoopback(&port); }
  std::string Text() const { return std::to_string(port); }
};

// A peer that is no PostgreSQL server, on the metadata port or on the first
// instance's, and the run's one ERROR line for it ("{port}": the peer's).
struct PeerCase {
  const char* name;
  bool answers;   // with an HTTP error to the client's first message; else never a byte
  bool metadata;  // the metadata port, else the first instance's
  std::string message, error;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

// The client's account of a peer that answered its first message with an
// HTTP error, and of one that took the connection and never answered, once
// the command's 10 seconds for a connection attempt are over.
const std::string kNotAServer =
    "connection to server at \\\"127.0.0.1\\\", port {port} failed: expected authentication request from server, "
    "but received H";
const std::string kNeverAnswered = "connection to server at \\\"127.0.0.1\\\", port {port} failed: timeout expired";

const PeerCase kPeers[] = {
    {"GarbageOnTheMetadataPort", true, true, "failed to reset metadata DB",
     "connect to system postgres DB: " + kNotAServer},
    {"GarbageOnAnInstancePort", true, false, "failed to reset test PG containers",
     "PG logical-12 on 127.0.0.1:{port}: ping: " + kNotAServer},
    {"AMetadataPortThatNeverAnswers", false, true, "failed to reset metadata DB",
     "connect to system postgres DB: " + kNeverAnswered},
    {"AnInstancePortThatNeverAnswers", false, false, "failed to reset test PG containers",
     "PG logical-12 on 127.0.0.1:{port}: ping: " + kNeverAnswered},
};

class PeerFaults : public PostgresFaults, public ::testing::WithParamInterface<PeerCase> {};

// The run ends at the peer with its stage's ERROR line; nothing after it
// is touched. A silent peer holds the run for the whole connect timeout.
TEST_P(PeerFaults, APeerThatIsNoServerEndsTheRunThere) {
  const PeerCase& c = GetParam();
  testsupport::GarbageServer garbage("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  SilentPort silent;
  const std::string port = c.answers ? garbage.PortText() : silent.Text();
  std::unique_ptr<PgCluster> others;
  if (c.metadata) {
    settings()["TEST_DATABASE_DSN"] = faults::MetadataDsn(std::stoi(port));
  } else {
    others = faults::StartSeededInstance();
    faults::SetInstancePorts(settings(), others->PortText());
    settings()["TEST_LOGICAL_POSTGRES_12_PORT"] = port;
  }
  testsupport::RunResult r = run();

  ExpectFailedRun(r);
  std::vector<std::string> want = Concat(kValkeyLines, {kResettingMeta});
  if (!c.metadata) want.push_back(kMetaComplete);
  want.push_back(errorLine(c.message, withPort(c.error, port)));
  EXPECT_EQ(StageLines(r), want);
  EXPECT_EQ(faults::HasRecords(*first_.metadata), c.metadata);
  if (others) {
    EXPECT_EQ(testsupport::StateOf(*others), kSeeded) << "a later instance was touched";
  }
  // libpq counts the limit in whole seconds of the clock, so it may end up
  // to a second short of it.
  if (!c.answers) {
    EXPECT_GE(r.elapsed, std::chrono::seconds(9));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerFaults, ::testing::ValuesIn(kPeers),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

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

TEST_F(PostgresFaults, SlotsHeldByLiveClientsOnPostgres12And18AreDroppedInAWholeRun) {
  const auto bin12 = testsupport::PgBuildBinDir(12);
  const auto bin18 = testsupport::PgBuildBinDir(18);
  if (!bin12 || !bin18) GTEST_SKIP() << "needs the PostgreSQL 12 and 18 builds, which scripts/testenv up installs";
  HeldSlots old = holdServiceSlots(*bin12);
  HeldSlots current = holdServiceSlots(*bin18);
  // The logical instances are the 12 server, the physical ones the 18 one:
  // the first of each finds the held slots.
  for (const auto& instance : testsupport::kTestInstances) {
    const bool logical = std::string_view(instance.label).starts_with("logical-");
    settings()[instance.portKey] = (logical ? old : current).cluster->PortText();
  }
  testsupport::RunResult r = run();

  faults::ExpectEndedRun(r, 0);
  std::vector<std::string> want = Concat(kValkeyLines, {kResettingMeta, kMetaComplete});
  for (const auto& instance : testsupport::kTestInstances) {
    const std::string label = instance.label;
    const std::string bound = " pg_label=" + label + " port=" + settings()[instance.portKey];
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
