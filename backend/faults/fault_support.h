#pragma once

// Shared by the fault tests: the built command run as a user runs it, from
// a throwaway source tree whose ".env" holds every setting, and the checks
// that every fault run must pass.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/instances.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/run_lines.h"
#include "testsupport/settings.h"
#include "testsupport/scratch_tree.h"

namespace faults {

using testsupport::Settings;

// The passwords of the fault runs; each carries "s3cret", and none may ever
// show in a run's output.
inline constexpr const char* kValkeyPassword = "valkey-s3cret-pw";  // the test server's configuration takes no blanks
inline constexpr const char* kMetadataPassword = "meta s3cret=pw";
inline constexpr const char* kInstancePassword = "inst 's3cret' pw";
inline constexpr const char* kShippingPassword = "ship-s3cret-pw";

// The lines of the first two stages of a run whose metadata database is
// "meta", as StageLines shows them.
inline const std::vector<std::string>& kValkeyLines = testsupport::kValkeyStageLines;
inline const std::string kResettingMeta = testsupport::MetadataStageLines("meta")[0];
inline const std::string kMetaComplete = testsupport::MetadataStageLines("meta")[1];

// a followed by b.
inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A Valkey stand-in whose default user logs in with kValkeyPassword,
// holding keys keys in database 0 ("key:0" on).
std::unique_ptr<testsupport::RedisServer> StartValkey(int keys = 0);

// The options of every PostgreSQL server of the fault runs: the superuser
// logs in with kMetadataPassword.
testsupport::PgClusterOptions ClusterOptions();

// A test instance as a test run leaves it: a login for testuser (with
// kInstancePassword), a leftover database, role and replication slot
// "dumpvault_slot_1"; a server started with options.
std::unique_ptr<testsupport::PgCluster> StartSeededInstance(
    const testsupport::PgClusterOptions& options = ClusterOptions());

// A StartSeededInstance as a run's reset leaves it: the databases postgres
// and testdb, the roles postgres and testuser, no replication slot.
inline const testsupport::InstanceState kResetInstance = {"postgres,testdb", "postgres,testuser", ""};

// The fields of a line about the instance at place of the instance table,
// reached on port: " pg_label=... port=...".
std::string InstanceFields(size_t place, const std::string& port);
// The lines of that instance's reset: the leftover slot it dropped, and
// its end.
std::string SlotDropped(size_t place, const std::string& port);
std::string ResetComplete(size_t place, const std::string& port);
// The lines of the instance stage from the instance at place from on, when
// all of those are one StartSeededInstance on port: the slot dropped at the
// first of them, and every one's end.
std::vector<std::string> SeededResetLines(const std::string& port, size_t from = 0);

// A metadata server started with options, whose database "meta" holds a
// table "records"; HasRecords tells whether it still does.
std::unique_ptr<testsupport::PgCluster> StartMetadataServer(
    const testsupport::PgClusterOptions& options = ClusterOptions());
bool HasRecords(const testsupport::PgCluster& c);

// Settings that pass the loader in testing mode. The servers are nowhere
// yet: Valkey and every instance on port 1, the metadata database on port 1
// too, until a test points them at what it started.
Settings BaseSettings();

// A key=value connection string for the metadata database "meta" on
// 127.0.0.1:port as the superuser, with kMetadataPassword.
std::string MetadataDsn(int port);

// Points every test instance's port setting at port.
void SetInstancePorts(Settings& settings, const std::string& port);

// A source tree whose Run writes the settings into its ".env" and runs
// the built command from its backend folder with nothing in the
// environment but PATH.
using testsupport::ScratchTree;

// The lines from the first stage's "resetting Valkey" on, without their
// time field.
std::vector<std::string> StageLines(const testsupport::RunResult& r);

// Polls until done() holds, every 10 ms; false once bound has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound);

// What every fault run must show: it ended by itself with status 1, wrote
// nothing to standard error, and no password appears in its output.
void ExpectFailedRun(const testsupport::RunResult& r);
// The same with another status.
void ExpectEndedRun(const testsupport::RunResult& r, int status);

// The servers of the first two stages, Valkey with kValkeyPassword and a
// StartMetadataServer, and BaseSettings pointing at both.
struct FirstStages {
  std::unique_ptr<testsupport::RedisServer> valkey;
  std::unique_ptr<testsupport::PgCluster> metadata;
  Settings settings;
};
FirstStages StartFirstStages();

}  // namespace faults
