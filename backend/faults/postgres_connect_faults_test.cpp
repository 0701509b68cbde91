// Where the PostgreSQL connections of a run go, and how a connect stops.
// A second server listens at 127.0.0.2 on the port of each server the
// settings name, as a server that libpq's redirecting variables would
// reach: PGHOSTADDR, or PGSERVICE naming a service-file entry with
// hostaddr=127.0.0.2, whether the environment or the ".env" file holds
// them, never take a connection there; a metadata connection string that
// names hostaddr or its service itself does. And a SIGINT while a connect
// waits on a port that never answers ends the run at once, whatever the
// connect timeout. A metadata connection string that lists such a port
// before the metadata server's goes on to that server once the first has
// run out of its connect timeout.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "faults/fault_support.h"
#include "faults/running_command.h"
#include "testsupport/garbage_server.h"
#include "testsupport/instances.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/redis_server.h"

namespace {

using faults::Concat;
using faults::kResetInstance;
using faults::SeededResetLines;
using faults::StageLines;
using testsupport::PgCluster;
using namespace std::chrono_literals;

constexpr const char* kElsewhere = "127.0.0.2";
const testsupport::InstanceState kSeeded = {"leftover,postgres", "leftover_role,postgres,testuser", "dumpvault_slot_1"};

// The metadata connection string with the hosts 127.0.0.1 at each of
// ports in turn.
std::string metadataDsnAt(const std::vector<int>& ports) {
  std::string hosts, portList;
  for (int port : ports) {
    hosts += std::string(hosts.empty() ? "" : ",") + "127.0.0.1";
    portList += (portList.empty() ? "" : ",") + std::to_string(port);
  }
  std::string dsn = faults::MetadataDsn(0);
  const std::string one = "host=127.0.0.1 port=0";
  return dsn.replace(dsn.find(one), one.size(), "host=" + hosts + " port=" + portList);
}

// The options of a server at kElsewhere on port.
testsupport::PgClusterOptions elsewhere(int port) {
  testsupport::PgClusterOptions options = faults::ClusterOptions();
  options.settings.push_back(std::string("listen_addresses = '") + kElsewhere + "'");
  options.port = port;
  return options;
}

// What the run sees besides the base settings: variables of its
// environment and of its ".env", and whether its metadata connection
// string names where it goes.
struct Redirect {
  const char* name;
  faults::Settings environment;
  faults::Settings dotenv;
  std::string dsnNames;  // added to the metadata connection string
  bool metadataElsewhere;  // the run must reset the metadata database at kElsewhere
};

void PrintTo(const Redirect& c, std::ostream* os) { *os << c.name; }

const std::string kHostaddr = std::string("hostaddr=") + kElsewhere;

class RedirectFaults : public ::testing::TestWithParam<Redirect> {
 protected:
  void SetUp() override {
    instance_ = faults::StartSeededInstance();
    instanceElsewhere_ = faults::StartSeededInstance(elsewhere(instance_->Port()));
    metadataElsewhere_ = faults::StartMetadataServer(elsewhere(first_.metadata->Port()));
    // Read only when a service is named: a service file alone redirects nothing.
    testsupport::WriteFile(serviceDir_.Path() / "services.conf", "[elsewhere]\n" + kHostaddr + "\n");
  }

  faults::FirstStages first_ = faults::StartFirstStages();
  std::unique_ptr<PgCluster> instance_, instanceElsewhere_, metadataElsewhere_;
  testsupport::TempDir serviceDir_;
  faults::ScratchTree tree_;
};

TEST_P(RedirectFaults, ConnectionsGoWhereTheSettingsSay) {
  const Redirect& c = GetParam();
  faults::Settings settings = first_.settings;
  settings["TEST_DATABASE_DSN"] += c.dsnNames;
  faults::SetInstancePorts(settings, instance_->PortText());
  settings.insert(c.dotenv.begin(), c.dotenv.end());
  testsupport::RunOptions options = tree_.Prepare(settings);
  options.env["PGSERVICEFILE"] = (serviceDir_.Path() / "services.conf").string();
  options.env.insert(c.environment.begin(), c.environment.end());
  testsupport::RunResult r = testsupport::Run(options);

  faults::ExpectEndedRun(r, 0);
  EXPECT_EQ(StageLines(r), Concat(Concat(faults::kValkeyLines, {faults::kResettingMeta, faults::kMetaComplete}),
                                   SeededResetLines(instance_->PortText())));
  EXPECT_EQ(testsupport::StateOf(*instance_), kResetInstance);
  EXPECT_EQ(testsupport::StateOf(*instanceElsewhere_), kSeeded) << "a connection went to " << kElsewhere;
  EXPECT_EQ(faults::HasRecords(*first_.metadata), c.metadataElsewhere);
  EXPECT_EQ(faults::HasRecords(*metadataElsewhere_), !c.metadataElsewhere);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectFaults,
    ::testing::Values(Redirect{"PghostaddrInTheEnvironment", {{"PGHOSTADDR", kElsewhere}}, {}, "", false},
                      Redirect{"PghostaddrInTheDotenv", {}, {{"PGHOSTADDR", kElsewhere}}, "", false},
                      Redirect{"PgserviceInTheEnvironment", {{"PGSERVICE", "elsewhere"}}, {}, "", false},
                      Redirect{"PgserviceInTheDotenv", {}, {{"PGSERVICE", "elsewhere"}}, "", false},
                      Redirect{"AServiceFileAlone", {}, {}, "", false},
                      Redirect{"ADsnNamingHostaddr", {}, {}, " " + kHostaddr, true},
                      Redirect{"ADsnNamingItsService", {}, {}, " service=elsewhere", true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(MultiHostFaults, TheMetadataStageGoesOnToTheHostAfterOneThatRanOutOfTime) {
  faults::FirstStages first = faults::StartFirstStages();
  std::unique_ptr<PgCluster> instance = faults::StartSeededInstance();
  testsupport::GarbageServer silent("");
  faults::Settings& settings = first.settings;
  settings["TEST_DATABASE_DSN"] = metadataDsnAt({silent.Port(), first.metadata->Port()}) + " connect_timeout=2";
  faults::SetInstancePorts(settings, instance->PortText());
  faults::ScratchTree tree;
  const auto start = std::chrono::steady_clock::now();
  testsupport::RunResult r = tree.Run(settings);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  faults::ExpectEndedRun(r, 0);
  EXPECT_EQ(StageLines(r), Concat(Concat(faults::kValkeyLines, {faults::kResettingMeta, faults::kMetaComplete}),
                                  SeededResetLines(instance->PortText())));
  EXPECT_EQ(silent.Connections(), 1);
  EXPECT_GE(elapsed, 2s) << "the silent host was not given its time";
  EXPECT_FALSE(faults::HasRecords(*first.metadata));
  EXPECT_EQ(testsupport::StateOf(*instance), kResetInstance);
}

// Where the run waits on a port that takes connections and never answers.
struct SilentConnect {
  const char* name;
  bool metadata;  // the metadata server's port, else the first instance's
  const char* connectTimeout;  // PGCONNECT_TIMEOUT; nullptr: the command's 10 seconds
  // Above 0: the metadata connection string lists the silent port this
  // many times before the metadata server's, and the signal comes during
  // the last of them.
  int silentHosts = 0;
};

void PrintTo(const SilentConnect& c, std::ostream* os) { *os << c.name; }

class ConnectInterruptFaults : public ::testing::TestWithParam<SilentConnect> {};

// A connect attempt lasts 10 seconds here, or for ever: an interrupted one
// must end well within that.
constexpr auto kPromptly = 3s;

TEST_P(ConnectInterruptFaults, SigintEndsTheConnectAtOnce) {
  const SilentConnect& c = GetParam();
  faults::FirstStages first = faults::StartFirstStages();
  testsupport::GarbageServer silent("");
  faults::Settings& settings = first.settings;
  if (c.metadata) settings["TEST_DATABASE_DSN"] = faults::MetadataDsn(silent.Port());
  if (c.silentHosts > 0) {
    std::vector<int> ports(size_t(c.silentHosts), silent.Port());
    ports.push_back(first.metadata->Port());
    settings["TEST_DATABASE_DSN"] = metadataDsnAt(ports);
  }
  settings["TEST_LOGICAL_POSTGRES_12_PORT"] = silent.PortText();
  if (c.connectTimeout != nullptr) settings["PGCONNECT_TIMEOUT"] = c.connectTimeout;
  faults::ScratchTree tree;
  faults::RunningCommand command(tree.Prepare(settings, 30s));
  // The client's startup message has gone out once the connection is taken.
  const int connections = std::max(c.silentHosts, 1);
  faults::WaitFor([&] { return silent.Connections() >= connections; }, 30s);
  ASSERT_EQ(silent.Connections(), connections);
  const auto signalled = std::chrono::steady_clock::now();
  command.Signal(SIGINT);
  testsupport::RunResult r = command.Wait();
  const auto elapsed = std::chrono::steady_clock::now() - signalled;

  faults::ExpectEndedRun(r, 130);
  EXPECT_LT(elapsed, kPromptly) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  std::vector<std::string> want = Concat(faults::kValkeyLines, {faults::kResettingMeta});
  if (!c.metadata) want.push_back(faults::kMetaComplete);
  EXPECT_EQ(StageLines(r), Concat(want, {"msg=interrupted signal=SIGINT"}));
  EXPECT_EQ(faults::HasRecords(*first.metadata), c.metadata);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectInterruptFaults,
                         ::testing::Values(SilentConnect{"TheMetadataServer", true, nullptr},
                                           SilentConnect{"TheMetadataServerWithoutATimeout", true, "0"},
                                           SilentConnect{"AnInstanceWithoutATimeout", false, "0"},
                                           SilentConnect{"TheFirstOfTwoMetadataHosts", true, nullptr, 1},
                                           SilentConnect{"AMetadataHostAfterOneThatRanOutOfTime", true, "2", 2}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
