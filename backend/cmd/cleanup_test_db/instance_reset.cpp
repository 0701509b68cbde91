// Stage 3, one instance at a time: leftover replication slots, user
// databases and roles are dropped, and an empty "testdb" is created.

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cmd/cleanup_test_db/stages.h"
#include "cmd/cleanup_test_db/walk.h"
#include "internal/platform/net/port.h"
#include "internal/platform/process/signals.h"
#include "internal/util/logger/held_log.h"

namespace cleanup {

namespace {

namespace pg = platform::postgres;
using platform::Fail;
using platform::Wrapf;
// After an interrupt every statement fails at once: a step that would warn
// and go on stops the stage with that failure instead.
using platform::process::Interrupted;
using namespace std::chrono_literals;

constexpr const char* kConnectUser = "testuser";
constexpr const char* kSuperuserRole = "postgres";

const std::string kListSlots = std::string("SELECT slot_name FROM pg_replication_slots\nWHERE ") + kServiceSlotCondition;
constexpr const char* kTerminateSlotBackend =
    "SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = $1 AND active";
constexpr const char* kSlotStillActive = "SELECT slot_name FROM pg_replication_slots WHERE slot_name = $1 AND active";
constexpr const char* kDropSlot = "SELECT pg_drop_replication_slot($1)";
constexpr const char* kListDatabases =
    "SELECT datname FROM pg_database\n"
    "WHERE NOT datistemplate\n"
    "AND datname <> $1";
constexpr const char* kListRoles =
    "SELECT rolname FROM pg_roles\n"
    "WHERE rolname NOT IN ($1, $2)\n"
    "AND left(rolname, 3) <> 'pg_'";
// The name is bound, not spliced in as a literal: database names come from
// outside, and a hand-quoted literal can be broken out of on a server that
// still reads backslashes as escapes.
constexpr const char* kTerminateSessions =
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()";
constexpr const char* kSessionsLeft =
    "SELECT datname FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()";
constexpr const char* kOwnerOf = "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1";

// An ended session or slot holder goes away a moment after it was told
// to; how long the statements that follow it wait for that at most.
constexpr auto kGoneLimit = 5s;
constexpr auto kSlotPoll = 20ms;
constexpr auto kSessionPoll = 5ms;

// Runs sql with args until it returns no row, every interval, for at most
// kGoneLimit. Gives up early when the query fails: the statement that
// needed the wait then reports what is wrong.
void waitUntilNoRows(pg::Database& db, const char* sql, const std::vector<std::string>& args,
                     std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + kGoneLimit;
  for (;;) {
    auto rows = db.Query(sql, args);
    if (!rows) return;
    auto left = pg::ReadAll(std::move(*rows));
    if (!left || left->empty() || std::chrono::steady_clock::now() + interval > deadline) return;
    std::this_thread::sleep_for(interval);
  }
}

// Runs a pg_terminate_backend statement; its rows are the backends it
// signalled.
Result<std::vector<std::string>> terminate(pg::Database& db, const char* sql, const std::vector<std::string>& args) {
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(rows.error());
  return pg::ReadAll(std::move(*rows));
}

// Separate parameters rather than a formatted string, so that no host,
// port or password can add or change a parameter. Without
// password no password is passed and libpq's own fallbacks
// (PGPASSWORD, the password file) apply.
std::vector<pg::Param> instanceParams(std::string_view host, std::string_view port, std::string_view password) {
  std::vector<pg::Param> params = {{"host", std::string(host)}, {"port", std::string(port)}, {"user", kConnectUser}};
  if (!password.empty()) params.push_back({"password", std::string(password)});
  params.push_back({"dbname", kMaintenanceDb});
  params.push_back({"sslmode", "disable"});
  return params;
}

// One database's drop, as the reset one by one does it: its sessions
// ended (a failure to end them is a WARN), then DROP DATABASE.
Result<> dropDatabase(const Logger& log, pg::Database& db, const std::string& name) {
  const std::vector<std::string> args = {name};
  // Dropping a database that ended sessions still leave makes the server
  // wait for them in steps of 100 ms; waiting here is much shorter.
  if (auto ended = terminate(db, kTerminateSessions, args); !ended) {
    if (Interrupted()) return Fail(ended.error());
    log.Warn("could not terminate connections to DB", {{"db", name}, {"error", ended.error()}});
  } else if (!ended->empty()) {
    waitUntilNoRows(db, kSessionsLeft, args, kSessionPoll);
    // A logical slot's holder leaves pg_stat_activity a moment before it
    // lets go of the slot, and a database with an active slot cannot be
    // dropped.
    waitUntilNoRows(db, kActiveSlotsOf, args, kSlotPoll);
  }
  if (auto r = db.Exec("DROP DATABASE IF EXISTS " + quoteIdentifier(name)); !r) {
    return Wrapf(dropDatabaseStep(name), r.error());
  }
  return {};
}

// The drops of one instance's databases at once: on the instance's own
// connection and on those the walk lends, each on a thread of its own,
// taken in list order. The server runs them side by side, each under its
// own database's lock.
class ParallelDrops {
 public:
  ParallelDrops(const Logger& log, std::string_view host, std::string_view port, std::string_view password,
                const std::vector<std::string>& names, ConnectionBudget& connections)
      : log_(log), host_(host), port_(port), password_(password), names_(names), connections_(connections),
        lines_(names.size()), failures_(names.size()) {}

  Result<> Run(pg::Database& own) {
    work(own);
    // This thread found nothing left to start, so no helper is added now.
    size_t opened = 1;
    for (Helper& h : helpers_) {
      h.thread.join();
      if (!h.db) continue;
      h.db->Close();
      h.db.reset();
      connections_.GiveBack();
      ++opened;
    }
    std::optional<platform::Error> first;
    for (size_t i = 0; i < next_; ++i) {
      lines_[i].Release();
      if (failures_[i] && !first) first = std::move(failures_[i]);
    }
    if (refused_) {
      log_.Warn("could not open more connections to drop databases",
                {{"connections", opened}, {"error", *refused_}});
    }
    if (first) return Fail(std::move(*first));
    return {};
  }

 private:
  // A lent connection and the thread that drops on it.
  struct Helper {
    std::optional<pg::Database> db;  // kept open until every drop is done
    std::jthread thread;
  };

  void work(pg::Database& db) {
    for (std::optional<size_t> i = take(); i; i = take()) {
      Result<> r;
      try {
        r = dropDatabase(lines_[*i].Hold(log_), db, names_[*i]);
      } catch (...) {
        r = Fail(currentExceptionError());  // never out of a thread
      }
      std::lock_guard lock(mu_);
      if (!r) {
        failures_[*i] = std::move(r.error());
        stopped_ = true;
      }
    }
  }

  // The next database to drop, none after a failure or the last one.
  std::optional<size_t> take() {
    std::lock_guard lock(mu_);
    if (stopped_ || next_ == names_.size()) return std::nullopt;
    const size_t i = next_++;
    lendHelpers();
    return i;
  }

  // Under mu_: one more connection for each database left beyond those
  // that the helpers still connecting will take, while the walk lends them.
  void lendHelpers() {
    while (!noMoreConnections_ && names_.size() - next_ > connecting_ && connections_.TryTake()) {
      try {
        Helper& h = helpers_.emplace_back();
        try {
          h.thread = std::jthread([this, &h] { help(h); });
        } catch (...) {
          helpers_.pop_back();  // Run joins every helper there
          throw;
        }
        ++connecting_;  // before help() can take mu_
      } catch (...) {
        connections_.GiveBack();
        noMoreConnections_ = true;
      }
    }
  }

  void help(Helper& h) {
    std::optional<platform::Error> refusal;
    try {
      auto db = openTestInstance(host_, port_, password_);
      // Kept open until Run, so that the WARN's count is of connections
      // open at once: none closes before every other one was opened or
      // refused.
      if (db) h.db = std::move(*db);
      if (!db) refusal = std::move(db.error());
    } catch (...) {
      refusal = currentExceptionError();
    }
    {
      std::lock_guard lock(mu_);
      --connecting_;
      if (refusal) {
        noMoreConnections_ = true;
        if (!refused_ && !Interrupted()) refused_ = std::move(refusal);
      }
    }
    if (refusal) {
      connections_.GiveBack();
      return;
    }
    work(*h.db);
  }

  const Logger& log_;
  const std::string_view host_, port_, password_;
  const std::vector<std::string>& names_;
  ConnectionBudget& connections_;
  std::deque<logger::HeldLines> lines_;  // in place: HeldLines cannot move
  std::mutex mu_;
  std::vector<std::optional<platform::Error>> failures_;  // by place in names_, under mu_
  size_t next_ = 0;                                       // the next database to start, under mu_
  bool stopped_ = false;                                  // a drop failed, under mu_
  size_t connecting_ = 0;                                 // helpers not yet connected, under mu_
  bool noMoreConnections_ = false;                        // under mu_
  std::optional<platform::Error> refused_;                // the first connection refused, under mu_
  std::deque<Helper> helpers_;  // last: its threads end before what they use goes
};

Result<> dropUserDatabases(const Logger& log, pg::Database& db, const DatabasesToDrop& names,
                           const MetadataServer& metadata, std::string_view host, std::string_view port,
                           std::string_view password, ConnectionBudget& connections) {
  if (names.keptMetadataDb) log.Warn(kMetadataDbKept, {{"db", metadata.db}});
  if (connections.Shared() && names.names.size() > 1) {
    return ParallelDrops(log, host, port, password, names.names, connections).Run(db);
  }
  for (const std::string& name : names.names) {
    if (auto r = dropDatabase(log, db, name); !r) return r;
  }
  return {};
}

Result<> dropUserRoles(const Logger& log, pg::Database& db, const DatabasesToDrop& databases,
                       const MetadataServer& metadata) {
  auto roles = rolesToDrop(db, databases, metadata);
  if (!roles) return Wrapf(kListRolesStep, roles.error());
  if (!roles->keptOwner.empty()) {
    log.Warn(kMetadataOwnerKept, {{"role", roles->keptOwner}});
  }
  const std::string owner = quoteIdentifier(kConnectUser);
  for (const std::string& role : roles->names) {
    const std::string quoted = quoteIdentifier(role);
    // Whatever these leave behind shows in the DROP ROLE that follows.
    (void)db.Exec("REASSIGN OWNED BY " + quoted + " TO " + owner);
    (void)db.Exec("DROP OWNED BY " + quoted);
    if (auto r = db.Exec("DROP ROLE IF EXISTS " + quoted); !r) {
      if (Interrupted()) return r;
      log.Warn(kCouldNotDropRole, {{"role", role}, {"error", r.error()}});
    }
  }
  return {};
}

}  // namespace

Result<> checkInstancePort(std::string_view port) { return platform::net::CheckPort(port); }

Result<pg::Database> openTestInstance(std::string_view host, std::string_view port, std::string_view password) {
  if (auto r = checkInstancePort(port); !r) return Fail(r.error());
  auto db = pg::Database::Open(instanceParams(host, port, password));
  if (!db) return Wrapf("open", db.error());
  if (auto r = db->Ping(); !r) return Wrapf("ping", r.error());
  return db;
}

Result<> resetOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                   std::string_view port, std::string_view password, const MetadataServer& metadata,
                                   ConnectionBudget& connections) {
  const Logger instanceLog = log.With({{"pg_label", label}, {"port", port}});
  auto db = openTestInstance(host, port, password);
  if (!db) return Fail(db.error());
  // db closes its connection when this returns, whichever way.
  if (auto r = dropDumpvaultReplicationSlots(instanceLog, *db); !r) {
    return Wrapf(kDropSlotsStep, r.error());
  }
  auto databases = databasesToDrop(*db, metadata);
  if (!databases) return Wrapf(kListDatabasesStep, databases.error());
  if (auto r = dropUserDatabases(instanceLog, *db, *databases, metadata, host, port, password, connections); !r) {
    return r;
  }
  if (auto r = db->Exec("CREATE DATABASE " + quoteIdentifier(kFreshDb)); !r) {
    return Wrapf(createDatabaseStep(kFreshDb), r.error());
  }
  if (auto r = dropUserRoles(instanceLog, *db, *databases, metadata); !r) return r;
  instanceLog.Info("test PG container reset complete");
  return {};
}

Result<> dropDumpvaultReplicationSlots(const Logger& log, pg::Database& db) {
  std::vector<std::string> slotNames;
  {
    auto rows = db.Query(kListSlots);
    if (!rows) return Wrapf(kListSlotsStep, rows.error());
    while (rows->Next()) {
      auto name = rows->Scan();
      if (!name) return Wrapf("scan slot name", name.error());
      slotNames.push_back(std::move(*name));
    }
    if (auto err = rows->Err(); !err) return err;
  }
  for (const std::string& slot : slotNames) {
    const std::vector<std::string> args = {slot};
    // A slot held by a live client cannot be dropped, and its holder lets
    // go of it only a moment after it was told to end. Whether ending it
    // worked shows in the drop itself.
    if (auto ended = terminate(db, kTerminateSlotBackend, args); ended && !ended->empty()) {
      waitUntilNoRows(db, kSlotStillActive, args, kSlotPoll);
    }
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

Result<RolesToDrop> rolesToDrop(pg::Database& db, const DatabasesToDrop& databases, const MetadataServer& metadata) {
  auto roles = listUserRoles(db);
  if (!roles) return Fail(roles.error());
  std::string owner;
  if (databases.keptMetadataDb) {
    auto rows = db.Query(kOwnerOf, std::vector<std::string>{metadata.db});
    if (!rows) return Fail(rows.error());
    auto owners = pg::ReadAll(std::move(*rows));
    if (!owners) return Fail(owners.error());
    if (!owners->empty()) owner = owners->front();
  }
  RolesToDrop out;
  for (std::string& role : *roles) {
    if (!owner.empty() && role == owner) {
      out.keptOwner = std::move(role);
    } else {
      out.names.push_back(std::move(role));
    }
  }
  return out;
}

Result<DatabasesToDrop> databasesToDrop(pg::Database& db, const MetadataServer& metadata) {
  DatabasesToDrop out;
  if (!metadata.db.empty()) {
    auto id = readServerIdentity(db);
    if (!id) return Fail(id.error());
    out.keptMetadataDb = sameServer(*id, metadata.identity);
  }
  auto names = listUserDatabases(db);
  if (!names) return Fail(names.error());
  for (std::string& name : *names) {
    if (!out.keptMetadataDb || name != metadata.db) out.names.push_back(std::move(name));
  }
  return out;
}

}  // namespace cleanup
