// The dry run of the three stages: the same connections as the real run,
// then only reads. Every statement here is a SELECT that changes nothing.

#include "cmd/cleanup_test_db/driver.h"
#include "cmd/cleanup_test_db/stages.h"
#include "internal/util/cache/count.h"

namespace cleanup {

namespace {

namespace pg = platform::postgres;
using platform::Fail;
using platform::Wrapf;

constexpr const char* kFindDatabase = "SELECT datname FROM pg_database WHERE datname = $1";
// Rows hold one text column: whether the slot is active, a blank, then its
// name. Slot names hold only lower-case letters, digits and underscores.
constexpr const char* kListSlotsWithState =
    "SELECT active::text || ' ' || slot_name FROM pg_replication_slots\n"
    "WHERE slot_name LIKE 'dumpvault_basebackup_%'\n"
    "OR slot_name LIKE 'dumpvault_slot_%'";

Result<> showReplicationSlots(const Logger& log, pg::Database& db) {
  auto rows = db.Query(kListSlotsWithState);
  if (!rows) return Wrapf("list slots", rows.error());
  auto slots = pg::ReadAll(std::move(*rows));
  if (!slots) return Wrapf("list slots", slots.error());
  for (const std::string& row : *slots) {
    const size_t blank = row.find(' ');
    log.Info("dry run: would drop replication slot",
             {{"slot_name", row.substr(blank + 1)}, {"active", row.substr(0, blank) == "true"}});
  }
  return {};
}

}  // namespace

Result<> dryRunValkey(const Logger& log) {
  auto keys = cache::CountAllKeys();
  if (!keys) return Wrapf("clear cache", keys.error());
  log.Info("dry run: would delete Valkey keys", {{"keys", *keys}});
  return {};
}

Result<> dryRunMetadataDb(const Logger& log, const config::EnvVariables& env, MetadataServer& learned) {
  auto dsn = metadataSystemDsn(env);
  if (!dsn) return Fail(dsn.error());
  const std::string& target = dsn->origDbName;
  auto conn = connectMetadataServer(*dsn);
  if (!conn) return Fail(conn.error());
  auto server = learnMetadataServer(*conn, *dsn);
  if (!server) return Fail(server.error());
  learned = std::move(*server);
  auto rows = conn->Query(kFindDatabase, std::vector<std::string>{target});
  if (!rows) return Wrapf("look up database " + target, rows.error());
  auto found = pg::ReadAll(std::move(*rows));
  if (!found) return Wrapf("look up database " + target, found.error());
  log.Info("dry run: would drop and recreate metadata DB", {{"db", target}, {"exists", !found->empty()}});
  return {};
}

Result<> dryRunOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                    std::string_view port, const MetadataServer& metadata) {
  const Logger instanceLog = log.With({{"pg_label", label}, {"port", port}});
  auto db = openTestInstance(host, port);
  if (!db) return Fail(db.error());
  if (auto r = showReplicationSlots(instanceLog, *db); !r) {
    return Wrapf("drop dumpvault replication slots", r.error());
  }
  auto names = databasesToDrop(*db, metadata);
  if (!names) return Wrapf("list databases", names.error());
  if (names->keptMetadataDb) {
    instanceLog.Warn("dry run: metadata DB is on this test PG container, kept", {{"db", metadata.db}});
  }
  for (const std::string& name : names->names) instanceLog.Info("dry run: would drop database", {{"db", name}});
  instanceLog.Info("dry run: would create database", {{"db", "testdb"}});
  auto roles = listUserRoles(*db);
  if (!roles) return Wrapf("list roles", roles.error());
  for (const std::string& role : *roles) instanceLog.Info("dry run: would drop role", {{"role", role}});
  instanceLog.Info("dry run: test PG container checked");
  return {};
}

}  // namespace cleanup
