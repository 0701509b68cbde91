#pragma once

// The servers a whole run of the command needs (one per test instance, a
// metadata server and a Valkey-protocol cache), started once per test
// process and brought back to their seeded state before each test, since
// starting them takes far longer than any test that uses them. They
// are stopped when the last test of the process has run, and with the
// process whatever way it ends (see PgCluster and RedisServer).

#include <memory>
#include <vector>

#include "testsupport/instances.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/redis_server.h"

namespace cleanup::testing {

constexpr const char* kInstancePassword = "inst 'pw' \"x\" \\ =y";
constexpr const char* kValkeyPassword = "valkey-pw-5e1";

// Every instance at the start of a test: a leftover database, a leftover
// role, a slot of the service and one of another client, beside what the
// command keeps.
inline const testsupport::InstanceState kSeeded = {"leftover,postgres", "leftover_role,postgres,testuser",
                                                   "dumpvault_slot_1,keep_me"};

// The servers, each logging the statements it runs. The metadata server
// holds the database "meta" with one table, "records"; the cache holds one
// key, "cached", and wants kValkeyPassword; on every instance testuser is a
// superuser with kInstancePassword.
struct SeededServers {
  std::vector<std::unique_ptr<testsupport::PgCluster>> instances;  // in table order
  std::unique_ptr<testsupport::PgCluster> metadata;
  std::unique_ptr<testsupport::RedisServer> valkey;
};

// This process's servers: empty until the first SeedServers. The record
// stays at one address for the whole process, so a fixture may keep
// references to its members; a test may stop any server or change what it
// holds.
SeededServers& SharedServers();

// Brings the shared servers to the state above: what a run removes is put
// back, what a test added is removed, the sessions left over are ended, and
// a server that is not running, or whose state a reset cannot undo (a
// prepared transaction, a subscription), is replaced by a new one on a new
// port. The first call starts them all. Call it from the thread that runs
// the tests: a server started from a thread dies with that thread. Throws
// std::runtime_error when a server cannot be started.
void SeedServers();

// Stops the shared servers and empties the record; the next SeedServers
// starts them again.
void StopServers();

}  // namespace cleanup::testing
