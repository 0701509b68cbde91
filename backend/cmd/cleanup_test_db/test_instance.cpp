// Stage 3, one instance at a time: leftover replication slots, user
// databases and roles are dropped, and an empty "testdb" is created.

#include <cstdlib>

#include "cmd/cleanup_test_db/stages.h"
#include "internal/platform/process/signals.h"

namespace cleanup {

namespace {

namespace pg = platform::postgres;
using platform::Fail;
using platform::Wrapf;
// After an interrupt every statement fails at once: a step that would warn
// and go on stops the stage with that failure instead.
using platform::process::Interrupted;

constexpr const char* kConnectUser = "testuser";
constexpr const char* kSuperuserRole = "postgres";
constexpr const char* kMaintenanceDb = "postgres";
constexpr const char* kFreshDb = "testdb";

constexpr const char* kListSlots =
    "SELECT slot_name FROM pg_replication_slots\n"
    "WHERE slot_name LIKE 'dumpvault_basebackup_%'\n"
    "OR slot_name LIKE 'dumpvault_slot_%'";
constexpr const char* kTerminateSlotBackend =
    "SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = $1 AND active";
constexpr const char* kDropSlot = "SELECT pg_drop_replication_slot($1)";
constexpr const char* kListDatabases =
    "SELECT datname FROM pg_database\n"
    "WHERE NOT datistemplate\n"
    "AND datname <> $1";
constexpr const char* kListRoles =
    "SELECT rolname FROM pg_roles\n"
    "WHERE rolname NOT IN ($1, $2)\n"
    "AND rolname NOT LIKE 'pg\\_%' ESCAPE '\\'";
// The name is bound, not spliced in as a literal: database names come from
// outside, and a hand-quoted literal can be broken out of on a server that
// still reads backslashes as escapes.
constexpr const char* kTerminateSessions =
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()";

// Separate parameters rather than a formatted string, so that no host,
// port or password can add or change a parameter. Without
// TEST_POSTGRES_PASSWORD no password is passed and libpq's own fallbacks
// (PGPASSWORD, the password file) apply.
std::vector<pg::Param> instanceParams(std::string_view host, std::string_view port) {
  std::vector<pg::Param> params = {{"host", std::string(host)}, {"port", std::string(port)}, {"user", kConnectUser}};
  if (const char* password = std::getenv("TEST_POSTGRES_PASSWORD"); password != nullptr && *password != '\0') {
    params.push_back({"password", password});
  }
  params.push_back({"dbname", kMaintenanceDb});
  params.push_back({"sslmode", "disable"});
  return params;
}

Result<> dropUserDatabases(const Logger& log, pg::Database& db) {
  auto names = listUserDatabases(db);
  if (!names) return Wrapf("list databases", names.error());
  for (const std::string& name : *names) {
    if (auto r = db.Exec(kTerminateSessions, std::vector<std::string>{name}); !r) {
      if (Interrupted()) return r;
      log.Warn("could not terminate connections to DB", {{"db", name}, {"error", r.error()}});
    }
    if (auto r = db.Exec("DROP DATABASE IF EXISTS " + quoteIdentifier(name)); !r) {
      return Wrapf("drop database " + name, r.error());
    }
  }
  return {};
}

Result<> dropUserRoles(const Logger& log, pg::Database& db) {
  auto roles = listUserRoles(db);
  if (!roles) return Wrapf("list roles", roles.error());
  const std::string owner = quoteIdentifier(kConnectUser);
  for (const std::string& role : *roles) {
    const std::string quoted = quoteIdentifier(role);
    // Whatever these leave behind shows in the DROP ROLE that follows.
    (void)db.Exec("REASSIGN OWNED BY " + quoted + " TO " + owner);
    (void)db.Exec("DROP OWNED BY " + quoted);
    if (auto r = db.Exec("DROP ROLE IF EXISTS " + quoted); !r) {
      if (Interrupted()) return r;
      log.Warn("could not drop role", {{"role", role}, {"error", r.error()}});
    }
  }
  return {};
}

}  // namespace

Result<pg::Database> openTestInstance(std::string_view host, std::string_view port) {
  auto db = pg::Database::Open(instanceParams(host, port));
  if (!db) return Wrapf("open", db.error());
  if (auto r = db->Ping(); !r) return Wrapf("ping", r.error());
  return db;
}

Result<> resetOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                   std::string_view port) {
  const Logger instanceLog = log.With({{"pg_label", label}, {"port", port}});
  auto db = openTestInstance(host, port);
  if (!db) return Fail(db.error());
  // db closes its connection when this returns, whichever way.
  if (auto r = dropDumpvaultReplicationSlots(instanceLog, *db); !r) {
    return Wrapf("drop dumpvault replication slots", r.error());
  }
  if (auto r = dropUserDatabases(instanceLog, *db); !r) return r;
  if (auto r = db->Exec("CREATE DATABASE " + quoteIdentifier(kFreshDb)); !r) {
    return Wrapf(std::string("create database ") + kFreshDb, r.error());
  }
  if (auto r = dropUserRoles(instanceLog, *db); !r) return r;
  instanceLog.Info("test PG container reset complete");
  return {};
}

Result<> dropDumpvaultReplicationSlots(const Logger& log, pg::Database& db) {
  std::vector<std::string> slotNames;
  {
    auto rows = db.Query(kListSlots);
    if (!rows) return Wrapf("list slots", rows.error());
    while (rows->Next()) {
      auto name = rows->Scan();
      if (!name) return Wrapf("scan slot name", name.error());
      slotNames.push_back(std::move(*name));
    }
    if (auto err = rows->Err(); !err) return err;
  }
  for (const std::string& slot : slotNames) {
    const std::vector<std::string> args = {slot};
    // A slot held by a live client cannot be dropped; whether ending that
    // client worked shows in the drop itself.
    (void)db.Exec(kTerminateSlotBackend, args);
    if (auto r = db.Exec(kDropSlot, args); !r) {
      if (Interrupted()) return r;
      log.Warn("could not drop replication slot", {{"slot_name", slot}, {"error", r.error()}});
    } else {
      log.Info("dropped leftover replication slot", {{"slot_name", slot}});
    }
  }
  return {};
}

Result<std::vector<std::string>> listUserDatabases(pg::Database& db) {
  auto rows = db.Query(kListDatabases, std::vector<std::string>{kMaintenanceDb});
  if (!rows) return Fail(rows.error());
  return pg::ReadAll(std::move(*rows));
}

Result<std::vector<std::string>> listUserRoles(pg::Database& db) {
  auto rows = db.Query(kListRoles, std::vector<std::string>{kSuperuserRole, kConnectUser});
  if (!rows) return Fail(rows.error());
  return pg::ReadAll(std::move(*rows));
}

}  // namespace cleanup
