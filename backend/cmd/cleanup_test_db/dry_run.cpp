// The dry run of the three stages: the same connections as the real run,
// then only reads. Every statement here is a SELECT that changes nothing.

#include "cmd/cleanup_test_db/dry_run.h"

#include <optional>

#include "cmd/cleanup_test_db/driver.h"
#include "cmd/cleanup_test_db/stages.h"
#include "cmd/cleanup_test_db/walk.h"
#include "internal/util/cache/cache.h"

namespace cleanup {

namespace {

namespace pg = platform::postgres;
using platform::Error;
using platform::Fail;

constexpr const char* kFindDatabase = "SELECT datname FROM pg_database WHERE datname = $1";

// Logs each problem of a stage once and keeps the first, which the stage
// returns. An instance's are logged as the walk words its failure, and
// kept without the instance, which the walk adds.
class Reported {
 public:
  explicit Reported(const Logger& log) : log_(log) {}
  // An instance's: the error the walk makes of each.
  Reported(const Logger& log, std::string_view host, std::string_view label, std::string_view port)
      : log_(log), host_(host), label_(label), port_(port), instance_(true) {}

  void Report(Error e) {
    log_.Warn(kWouldFail, {{"error", instance_ ? instanceFailure(label_, host_, port_, e) : e}});
    if (!first_) first_ = std::move(e);
  }
  Result<> Outcome() {
    if (first_) return Fail(std::move(*first_));
    return {};
  }
  // Reports e, and the stage ends with the first problem.
  Result<> Stop(Error e) {
    Report(std::move(e));
    return Outcome();
  }

 private:
  const Logger& log_;
  std::string_view host_, label_, port_;
  bool instance_ = false;
  std::optional<Error> first_;
};

// The lookup of the metadata database: whether it exists now.
Result<bool> metadataDbExists(pg::Connection& conn, const std::string& target) {
  auto rows = conn.Query(kFindDatabase, std::vector<std::string>{target});
  if (!rows) return platform::Wrapf("look up database " + target, rows.error());
  auto found = pg::ReadAll(std::move(*rows));
  if (!found) return platform::Wrapf("look up database " + target, found.error());
  return !found->empty();
}

void showSlots(const Logger& log, const std::vector<SlotRemoval>& slots, DryRunTotals& totals) {
  for (const SlotRemoval& s : slots) {
    if (s.db.empty()) {
      log.Info("dry run: would drop replication slot", {{"slot_name", s.slotName}, {"active", s.active}});
    } else {
      log.Info("dry run: would drop replication slot", {{"slot_name", s.slotName}, {"active", s.active}, {"db", s.db}});
    }
    ++totals.slots;
  }
}

// The instance's dry run but for its last line; a read that fails ends it.
Result<> inspectInstance(const Logger& log, pg::Database& db, const MetadataServer& metadata, DryRunTotals& totals,
                         Reported& found) {
  auto databases = databasesToDrop(db, metadata);
  if (!databases) return platform::Wrapf(kListDatabasesStep, databases.error());
  auto slots = listSlotsTheResetRemoves(db, databases->names);
  if (!slots) return platform::Wrapf(kDropSlotsStep, slots.error());
  showSlots(log, *slots, totals);
  if (databases->keptMetadataDb) {
    log.Warn(dryRunMessage(kMetadataDbKept), {{"db", metadata.db}});
  }
  for (const std::string& name : databases->names) log.Info("dry run: would drop database", {{"db", name}});
  totals.databases += databases->names.size();
  log.Info("dry run: would create database", {{"db", kFreshDb}});
  auto roles = rolesToDrop(db, *databases, metadata);
  if (!roles) return platform::Wrapf(kListRolesStep, roles.error());
  if (!roles->keptOwner.empty()) {
    log.Warn(dryRunMessage(kMetadataOwnerKept), {{"role", roles->keptOwner}});
  }
  for (const std::string& role : roles->names) {
    auto why = whyRoleWouldStay(db, role, databases->names);
    if (!why) return platform::Fail(why.error());
    if (!why->empty()) {
      log.Warn(dryRunMessage(kCouldNotDropRole), {{"role", role}, {"error", *why}});
      continue;
    }
    log.Info("dry run: would drop role", {{"role", role}});
    ++totals.roles;
  }
  auto problems = checkTestInstance(db, databases->names);
  if (!problems) return platform::Fail(problems.error());
  for (Error& p : *problems) found.Report(std::move(p));
  // The reset keeps it, and then cannot create its own testdb.
  if (databases->keptMetadataDb && metadata.db == kFreshDb) {
    const std::string why =
        std::string("database \"") + kFreshDb + "\" already exists: it is the metadata DB, kept here";
    found.Report(Error::Wrap(createDatabaseStep(kFreshDb), Error(why)));
  }
  return {};
}

}  // namespace

void logDryRunComplete(const Logger& log, const DryRunTotals& totals) {
  log.Info("dry run complete: nothing was changed", {{"keys", totals.keys.load()},
                                                     {"databases", totals.databases.load()},
                                                     {"roles", totals.roles.load()},
                                                     {"slots", totals.slots.load()}});
}

Result<> dryRunValkey(const Logger& log, DryRunTotals& totals) {
  Reported problems(log);
  auto keys = cache::CountAllKeys();
  if (!keys) return problems.Stop(Error::Wrap(kClearCacheStep, keys.error()));
  log.Info("dry run: would delete Valkey keys", {{"keys", *keys}});
  totals.keys += *keys;
  return {};
}

Result<> dryRunMetadataDb(const Logger& log, const config::EnvVariables& env, MetadataServer& learned) {
  Reported problems(log);
  auto dsn = metadataSystemDsn(env);
  if (!dsn) return problems.Stop(dsn.error());
  const std::string& target = dsn->origDbName;
  auto conn = connectMetadataServer(*dsn);
  if (!conn) return problems.Stop(conn.error());
  auto server = learnMetadataServer(*conn, *dsn);
  if (!server) return problems.Stop(server.error());
  learned = std::move(*server);
  auto exists = metadataDbExists(*conn, target);
  if (!exists) return problems.Stop(exists.error());
  // Which server: a connection string without host or port leaves them
  // to PGHOST, PGPORT or the local socket, which the settings do not show.
  log.Info("dry run: would drop and recreate metadata DB",
           {{"db", target}, {"exists", *exists}, {"server", conn->Server()}});
  auto found = checkMetadataDb(*conn, target);
  if (!found) return problems.Stop(found.error());
  for (Error& p : *found) problems.Report(std::move(p));
  return problems.Outcome();
}

Result<> dryRunOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                    std::string_view port, std::string_view password, const MetadataServer& metadata,
                                    DryRunTotals& totals) {
  const Logger instanceLog = log.With({{"pg_label", label}, {"port", port}});
  Reported found(instanceLog, host, label, port);
  try {
    auto db = openTestInstance(host, port, password);
    if (!db) return found.Stop(db.error());
    if (auto r = inspectInstance(instanceLog, *db, metadata, totals, found); !r) return found.Stop(r.error());
  } catch (...) {
    return found.Stop(currentExceptionError());
  }
  instanceLog.Info("dry run: test PG container checked");
  return found.Outcome();
}

}  // namespace cleanup
