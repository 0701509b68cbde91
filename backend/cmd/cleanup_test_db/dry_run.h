#pragma once

// The dry run: each stage's dry run, the totals of what it found, and what
// it can tell by reading alone (the obstacles the real run would meet, and
// the replication slots it would remove without naming them). Every
// statement here is a SELECT that changes nothing; each check works on
// PostgreSQL 12 to 18, as a superuser or as a plain user.
//
// A problem is an Error whose text is what the real run's step would fail
// with at that point, as that step's error chain starts: "drop database
// app: ...", "create database testdb: ...". The walk's "PG <label> on
// <host>:<port>: " in front of an instance's errors is not included. The
// texts name databases, roles, sessions' owners, slots, subscriptions and
// prepared transactions, never a connection string. A check fails only
// when one of its reads does; that error names the read ("read
// subscriptions of app: ...").

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cleanup_test_db/stages.h"
#include "internal/config/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/platform/slog/slog.h"

namespace cleanup {

using platform::Result;
using platform::slog::Logger;

// The message of a dry run's line for each problem that would stop the
// real run, with "error" holding what the real run would stop with.
inline constexpr std::string_view kWouldFail = "dry run: would fail";

// A line the dry run shares with the real run, as the dry run says it:
// "dry run: " and the real run's message (kMetadataDbKept, ...).
inline std::string dryRunMessage(std::string_view realMessage) { return "dry run: " + std::string(realMessage); }

// The dry run of each stage: it connects as the real stage does, with the
// same failures, and logs one INFO line for each object the stage would
// remove, in the order it would act. It only reads: SCAN on Valkey,
// SELECT on PostgreSQL. Each problem that would stop the real stage is
// logged as one WARN kWouldFail, "error" holding the error the real run
// would stop with there; the stage goes on where it still can and returns
// the first problem.

// How many objects a dry run found that the real run would remove. The
// instance dry runs add to it from the walk's threads at once.
struct DryRunTotals {
  std::atomic<uint64_t> keys{0};       // the Valkey line's count
  std::atomic<uint64_t> databases{0};  // "would drop database" lines
  std::atomic<uint64_t> roles{0};      // "would drop role" lines
  std::atomic<uint64_t> slots{0};      // "would drop replication slot" lines
};

// Logs INFO "dry run complete: nothing was changed" with the totals
// ("keys", "databases", "roles", "slots").
void logDryRunComplete(const Logger& log, const DryRunTotals& totals);

// Counts the keys of Valkey's database 0 with the clearing's SCAN loop.
// Failures read "clear cache: ...", as the real stage's do.
Result<> dryRunValkey(const Logger& log, DryRunTotals& totals);

// Whether the metadata database exists, read from the maintenance
// database the real stage connects to, then what checkMetadataDb finds;
// it learns the server's identity into learned, as the real stage does.
Result<> dryRunMetadataDb(const Logger& log, const config::EnvVariables& env, MetadataServer& learned);

// The slots that resetOnePostgresContainer would remove (whether a client
// holds each, and the database of a logical one), the databases and roles
// it would drop, and the testdb it would create; then what
// checkTestInstance finds. A role it would fail to drop is one WARN
// dryRunMessage(kCouldNotDropRole) (role, error) instead of its "would
// drop role" line, and is not counted: the real run goes on past it. Its
// problems' errors read as the walk's: "PG <label> on <host>:<port>: ...".
// On metadata's server it says, as the reset would, that the metadata
// database and its owner role are kept: WARN
// dryRunMessage(kMetadataDbKept) (db) and dryRunMessage(kMetadataOwnerKept)
// (role); a kept metadata database named "testdb" is a problem of the
// testdb create. An exception is reported as a problem too.
Result<> dryRunOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                    std::string_view port, std::string_view password, const MetadataServer& metadata,
                                    DryRunTotals& totals);

// Why resetOnePostgresContainer, connected to "postgres" on db's
// instance, would fail to drop role there after its REASSIGN OWNED and
// DROP OWNED, given the databases it drops before (databasesToDrop's
// names, read on db); empty when it would drop it. The reasons, joined by
// "; ", are first each database it keeps but "postgres" (a template, the
// metadata database) where objects depend on the role:
//   objects in database "template1" depend on it
// then each other session, and a prepared transaction, that holds a lock
// on a relation the role owns in "postgres", which both statements would
// wait for in vain (its first such relation, by name; autovacuum gives way
// and is none):
//   session 12345 holds a lock on its table "public.t"
//   a prepared transaction holds a lock on its sequence "public.s"
// ("view", "materialized view", "foreign table" for the other kinds).
Result<std::string> whyRoleWouldStay(platform::postgres::Database& db, const std::string& role,
                                     std::span<const std::string> databases);

// The obstacles found, in the order the real run would meet them; empty
// when nothing stands in its way.
using Problems = std::vector<platform::Error>;

// What stops resetOnePostgresContainer on the instance db is connected to,
// given the databases it would drop (databasesToDrop's names, read on
// db). First a server that takes no writes, at the reset's first write:
//   drop database D: the server takes no writes (transaction_read_only is on)
// (or "create database testdb: ..." when there is no database to drop),
// then for each database in turn what would make its DROP DATABASE fail:
//   drop database D: user "U" is neither its owner nor a superuser
//   drop database D: it holds subscription "N"
//   drop database D: user "U" cannot end 1 session of role "R" connected to it
//   drop database D: it holds prepared transaction "G"
// then what would make CREATE DATABASE testdb fail:
//   create database testdb: user "U" has no CREATEDB privilege
//   create database testdb: template database "template1" does not exist
//   create database testdb: 1 session is connected to template1, which CREATE DATABASE copies
//   create database testdb: template1 holds prepared transaction "G", which CREATE DATABASE copies
// ("2 sessions are", "3 sessions of"). Sessions the user may end are no
// obstacle: the reset ends them before each drop, and waits until the
// logical slots they held are let go, which the drop then removes.
Result<Problems> checkTestInstance(platform::postgres::Database& db, std::span<const std::string> databases);

// A replication slot the reset removes.
struct SlotRemoval {
  std::string slotName;
  bool active = false;  // a client holds it now
  std::string db;       // its database; empty for a physical slot
};

// Every slot resetOnePostgresContainer removes on db's instance, each
// once: first the service's slots (dumpvault_slot_%,
// dumpvault_basebackup_%), which the reset drops by name, in the order it
// drops them; then, database by database in the order of databases (as passed
// to checkTestInstance), the other logical slots of that database, by
// name. It lists them as if every drop succeeded.
Result<std::vector<SlotRemoval>> listSlotsTheResetRemoves(platform::postgres::Database& db,
                                                          std::span<const std::string> databases);

// What stops resetMetadataDb from dropping and creating target, read over
// conn, its connection to the maintenance database "postgres"
// (connectMetadataServer). In the order the stage meets them:
//   drop database T: the server runs PostgreSQL V, and DROP DATABASE ... WITH (FORCE) needs 13 or later
//   drop database T: the server takes no writes (transaction_read_only is on)
// and when target exists (the stage drops it IF EXISTS):
//   drop database T: user "U" is neither its owner nor a superuser
//   drop database T: it is a template database      (template0, template1, any marked so)
//   drop database T: it is the database the command connects to      (postgres)
//   drop database T: logical replication slot "S" is active in it (FORCE does not end its holder)
//   drop database T: it holds subscription "N"
//   drop database T: user "U" cannot end N session(s) of role "R" connected to it
//   drop database T: it holds prepared transaction "G"
// then the create's, worded as checkTestInstance's with T for testdb.
Result<Problems> checkMetadataDb(platform::postgres::Connection& conn, std::string_view target);

}  // namespace cleanup
