#pragma once

// The real stages and the SQL they issue: the metadata database's reset,
// one test instance's reset, and the pieces of each that the dry run
// shares with it (dry_run.h), with the words both say; and the Valkey
// stage, over the cache.

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/postgres/dsn.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/platform/slog/slog.h"

namespace cleanup {

class ConnectionBudget;  // walk.h

using platform::Result;
using platform::slog::Logger;

// What tells one PostgreSQL server from another, whatever name or address
// reached it: "localhost" and "127.0.0.1", or two ports forwarded to one
// server, give the same identity. Any user may read it, unless an
// administrator revoked pg_postmaster_start_time().
struct ServerIdentity {
  std::string startedAt;  // the postmaster's start, in microseconds since 1970
  std::string port;       // the server's own port setting
  std::string systemId;   // pg_control_system()'s system_identifier; empty where the user may not read it
};

// Whether a and b were read from the same server: the same port setting,
// and the same system identifier where both could read it, else the same
// start. So a server restarted between the two readings is still the
// same; so, on the safe side, is a copy of its data directory (a physical
// standby) on the same port elsewhere, which shares its identifier.
bool sameServer(const ServerIdentity& a, const ServerIdentity& b);

// Reads the identity of the server on the other end (a few SELECTs).
Result<ServerIdentity> readServerIdentity(platform::postgres::Connection& conn);
Result<ServerIdentity> readServerIdentity(platform::postgres::Database& db);

// The metadata database and its server, as the metadata stage (real or
// dry) learned them on its connection, which stays open until the process
// ends. The instance stage reads it: on the server that holds the metadata
// database, that database is kept. Empty (db == "") until learned, and then
// no instance keeps anything. Written before the instance stage starts and
// only read from then on, so its threads may share it.
struct MetadataServer {
  ServerIdentity identity;
  std::string db;
};

// The words of the real steps that the dry run says too, each spelled
// here once: the contexts the steps' errors start with, the WARNs of what
// an instance reset keeps, and the database every connection goes to.
inline constexpr const char* kMaintenanceDb = "postgres";
inline constexpr std::string_view kClearCacheStep = "clear cache";
inline constexpr std::string_view kDropSlotsStep = "drop dumpvault replication slots";
inline constexpr std::string_view kListSlotsStep = "list slots";
inline constexpr std::string_view kListDatabasesStep = "list databases";
inline constexpr std::string_view kListRolesStep = "list roles";
inline std::string dropDatabaseStep(std::string_view db) { return "drop database " + std::string(db); }
inline std::string createDatabaseStep(std::string_view db) { return "create database " + std::string(db); }
inline constexpr std::string_view kMetadataDbKept = "metadata DB is on this test PG container, kept";
inline constexpr std::string_view kMetadataOwnerKept = "metadata DB owner role is on this test PG container, kept";
inline constexpr std::string_view kCouldNotDropRole = "could not drop role";

// Stage 1: deletes every key of the cache's database 0 (ClearAllCache),
// failing with "clear cache: ...".
Result<> resetValkey(const Logger& log);

// Stage 2: drops and recreates the metadata database named by
// env.DatabaseDsn, connected to the maintenance database "postgres".
// Before the drop it learns that server's identity into learned; a
// failure to read it ("read server identity: ...") ends the stage there.
Result<> resetMetadataDb(const Logger& log, const config::EnvVariables& env, MetadataServer& learned);

// Resets one test PostgreSQL instance reached at host:port as "testuser"
// with password (none when empty: libpq's own fallbacks then apply):
// leftover replication slots, every user database (then an empty
// "testdb"), every role but postgres, testuser and the built-in ones. On
// metadata's server the metadata database is kept, with one WARN
// kMetadataDbKept (db), and so is the role that owns it, with one WARN
// kMetadataOwnerKept (role); see databasesToDrop and rolesToDrop.
//
// The databases are dropped one after another on its one connection,
// unless connections is Shared: then on as many more as it lends at the
// time (each taken and given back once closed), each database's lines
// held and written in the order of the drops one by one. The first
// failing drop in that order is the reset's failure; after a failure no
// drop starts, and those running finish and are written. When a further
// connection cannot be opened, no more are tried, and one WARN "could not
// open more connections to drop databases" (connections: the number the
// drops ran on; error) follows the databases' lines.
Result<> resetOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                   std::string_view port, std::string_view password, const MetadataServer& metadata,
                                   ConnectionBudget& connections);

// The pieces of the two PostgreSQL stages, each usable on its own.

using platform::postgres::RewrittenDsn;

// The metadata stage's two first steps, shared with the dry run: the
// connection string rewritten to the maintenance database "postgres"
// (failing with "parse TEST_DATABASE_DSN: ..."), and the connection made
// with it (failing with "connect to system postgres DB: ...").
Result<RewrittenDsn> metadataSystemDsn(const config::EnvVariables& env);
Result<platform::postgres::Connection> connectMetadataServer(const RewrittenDsn& dsn);

// The metadata stage's third step, shared with the dry run: the identity
// of the server conn reaches, with the database dsn names.
Result<MetadataServer> learnMetadataServer(platform::postgres::Connection& conn, const RewrittenDsn& dsn);

// Fails with "invalid port <quoted port>" unless port is decimal digits
// with a value from 1 to 65535. libpq reads the port only when it
// connects; this lets a run refuse a port before anything is deleted.
Result<> checkInstancePort(std::string_view port);

// A test instance's maintenance database, connected as "testuser" and
// pinged, as every visit of an instance starts. Fails with the error of
// checkInstancePort, "open: ..." or "ping: ...".
Result<platform::postgres::Database> openTestInstance(std::string_view host, std::string_view port,
                                                      std::string_view password);

// s as an SQL identifier: in double quotes, inner double quotes doubled.
std::string quoteIdentifier(std::string_view s);

// The slots the backup service leaves behind, as a condition on
// pg_replication_slots (each underscore matches any character), and the
// database every reset creates: shared by the reset and its dry run.
inline constexpr const char* kServiceSlotCondition =
    "slot_name LIKE 'dumpvault_basebackup_%'\n"
    "OR slot_name LIKE 'dumpvault_slot_%'";
inline constexpr const char* kFreshDb = "testdb";

// The logical slots a client holds in database $1, by name. DROP DATABASE
// refuses a database with one, WITH (FORCE) too, which does not end the
// holder: the instance reset ends the holders first and waits for them.
inline constexpr const char* kActiveSlotsOf =
    "SELECT slot_name FROM pg_replication_slots WHERE database = $1 AND active ORDER BY slot_name";

// Drops the replication slots the backup service leaves behind, those
// named like dumpvault_basebackup_% or dumpvault_slot_% (each underscore
// matching any character). A slot that cannot be dropped is logged at WARN
// and skipped; only reading the list can fail.
Result<> dropDumpvaultReplicationSlots(const Logger& log, platform::postgres::Database& db);

// Every database but "postgres" and the templates, in the server's order.
Result<std::vector<std::string>> listUserDatabases(platform::postgres::Database& db);

// The databases an instance reset drops, for the reset and its dry run
// alike: listUserDatabases, without metadata.db when db is connected to
// metadata's server (then keptMetadataDb, whether or not that database
// exists now). The identity is read only when metadata was learned;
// failing to read it fails with "read server identity: ...".
struct DatabasesToDrop {
  std::vector<std::string> names;
  bool keptMetadataDb = false;
};
Result<DatabasesToDrop> databasesToDrop(platform::postgres::Database& db, const MetadataServer& metadata);

// Every role but "postgres", "testuser" and those beginning with "pg_",
// in the server's order.
Result<std::vector<std::string>> listUserRoles(platform::postgres::Database& db);

// The roles an instance reset drops, for the reset and its dry run alike:
// listUserRoles, without the owner of metadata.db where the instance keeps
// that database (databases.keptMetadataDb), so that its user can still log
// in to it; keptOwner then names that role. The owner is read from the
// instance's pg_database; a database not there now keeps no role.
struct RolesToDrop {
  std::vector<std::string> names;
  std::string keptOwner;  // empty when no role is kept
};
Result<RolesToDrop> rolesToDrop(platform::postgres::Database& db, const DatabasesToDrop& databases,
                                const MetadataServer& metadata);

}  // namespace cleanup
