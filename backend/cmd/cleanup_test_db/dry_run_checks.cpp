// The dry run's checks. Each statement is a SELECT. The layer reads one
// text column per row, so a row that carries several fields puts the one
// name that may hold blanks last, after fields that cannot.

#include "cmd/cleanup_test_db/dry_run.h"
#include "cmd/cleanup_test_db/stages.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace cleanup {

namespace {

namespace pg = platform::postgres;
using platform::Error;
using platform::Wrapf;

constexpr const char* kCurrentUser =
    "SELECT rolsuper::text || ' ' || rolcreatedb::text || ' ' || rolname FROM pg_roles WHERE rolname = current_user";
constexpr const char* kReadOnly = "SELECT current_setting('transaction_read_only')";
constexpr const char* kServerVersion = "SELECT current_setting('server_version_num')";
// Ownership as DROP DATABASE checks it: the owner's privileges, which a
// superuser and the members that inherit from the owner have.
constexpr const char* kDatabase =
    "SELECT datistemplate::text || ' ' || pg_has_role(datdba, 'USAGE')::text FROM pg_database WHERE datname = $1";
// Only the columns every role may read: subconninfo holds a password.
constexpr const char* kSubscriptions =
    "SELECT s.subname FROM pg_subscription s JOIN pg_database d ON d.oid = s.subdbid\n"
    "WHERE d.datname = $1 ORDER BY s.subname";
// The sessions pg_terminate_backend would refuse to end: a superuser's
// unless we are one, and those of roles whose privileges we lack, unless
// we may signal any backend (our own are never among them). Autovacuum
// workers have no role and are left out.
constexpr const char* kSessionsNotEnded =
    "SELECT count(*)::text || ' ' || r.rolname FROM pg_stat_activity a JOIN pg_roles r ON r.oid = a.usesysid\n"
    "WHERE a.datname = $1\n"
    "AND (r.rolsuper AND NOT (SELECT rolsuper FROM pg_roles WHERE rolname = current_user)\n"
    "OR NOT (pg_has_role(r.oid, 'USAGE') OR pg_has_role('pg_signal_backend', 'USAGE')))\n"
    "GROUP BY r.rolname ORDER BY r.rolname";
constexpr const char* kPrepared = "SELECT gid FROM pg_prepared_xacts WHERE database = $1 ORDER BY prepared, gid";
// CREATE DATABASE ends the autovacuum workers on its template itself;
// those are the sessions without a role. (The checks' own session is on
// "postgres", never on template1.)
constexpr const char* kTemplateSessions =
    "SELECT count(*)::text FROM pg_stat_activity\n"
    "WHERE datname = 'template1' AND usesysid IS NOT NULL\n"
    "HAVING count(*) > 0";
// The service's slots in the order the reset reads (and drops) them.
const std::string kServiceSlots =
    std::string("SELECT active::text || ' ' || slot_name || ' ' || coalesce(database, '') FROM pg_replication_slots\n"
                "WHERE ") +
    kServiceSlotCondition;
const std::string kOtherSlotsOf =
    std::string("SELECT active::text || ' ' || slot_name FROM pg_replication_slots WHERE database = $1\nAND NOT (") +
    kServiceSlotCondition + ")\nORDER BY slot_name";

// The databases other than ours where objects depend on the role: REASSIGN
// OWNED and DROP OWNED reach only the one they run in and the shared
// objects (dbid 0, which no database row matches).
constexpr const char* kDatabasesDependingOn =
    "SELECT DISTINCT d.datname FROM pg_shdepend s JOIN pg_database d ON d.oid = s.dbid\n"
    "WHERE s.refclassid = 'pg_catalog.pg_authid'::regclass\n"
    "AND s.refobjid = (SELECT oid FROM pg_roles WHERE rolname = $1)\n"
    "AND d.datname <> current_database()\n"
    "ORDER BY d.datname";
// Per holder, the first relation of the role here that it holds a lock on:
// changing its owner takes a lock that waits for every other. A prepared
// transaction holds its locks without a session (pid NULL). Our own locks
// are no obstacle, nor an autovacuum worker's, which the waiting statement
// makes give way.
constexpr const char* kLocksOnRelationsOf =
    "SELECT DISTINCT ON (l.pid) coalesce(l.pid::text, '') || ' ' || c.relkind::text || ' ' || n.nspname || '.' ||\n"
    "c.relname\n"
    "FROM pg_locks l JOIN pg_class c ON c.oid = l.relation JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE l.locktype = 'relation' AND l.granted\n"
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())\n"
    "AND l.pid IS DISTINCT FROM pg_backend_pid()\n"
    "AND c.relowner = (SELECT oid FROM pg_roles WHERE rolname = $1)\n"
    "AND c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f')\n"
    "AND NOT EXISTS (SELECT FROM pg_stat_activity a WHERE a.pid = l.pid AND a.backend_type = 'autovacuum worker')\n"
    "ORDER BY l.pid, n.nspname, c.relname";

constexpr const char* kTemplate = "template1";

// One statement to read: what it reads, for its error, and its text.
struct Read {
  std::string what;
  std::string sql;
  std::vector<std::string> args;
};

// Every row of a read, over an instance's Database or the metadata
// server's Connection alike.
template <class Db>
Result<std::vector<std::string>> readRows(Db& db, const Read& read) {
  auto all = pg::QueryAll(db, read.sql, read.args);
  if (!all) return Wrapf(read.what, all.error());
  return all;
}

// A row cut at its first blank.
std::pair<std::string, std::string> splitFirst(const std::string& row) {
  const size_t blank = row.find(' ');
  if (blank == std::string::npos) return {row, ""};
  return {row.substr(0, blank), row.substr(blank + 1)};
}

// Appended in place: GCC 12 at -O3 warns (-Wrestrict) of an overlap that
// cannot happen in the temporaries of "\"" + name + "\"".
std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.append("\"").append(name).append("\"");
  return out;
}

std::string sessions(const std::string& count) { return count + (count == "1" ? " session" : " sessions"); }

// The problem found in step: "step: text".
Error problem(const std::string& step, const std::string& text) { return Error::Wrap(step, Error(text)); }

struct User {
  std::string name;
  bool superuser = false;
  bool createdb = false;
};

template <class Db>
Result<User> readUser(Db& db) {
  auto rows = readRows(db, {"read current user", kCurrentUser, {}});
  if (!rows) return platform::Fail(rows.error());
  if (rows->empty()) return platform::Fail("read current user: no such role");
  auto [super, rest] = splitFirst(rows->front());
  auto [createdb, name] = splitFirst(rest);
  return User{name, super == "true", createdb == "true"};
}

template <class Db>
Result<bool> readOnly(Db& db) {
  auto rows = readRows(db, {"read transaction_read_only", kReadOnly, {}});
  if (!rows) return platform::Fail(rows.error());
  return !rows->empty() && rows->front() == "on";
}

// Adds one problem of step per row of read, worded by describe.
template <class Db, class Describe>
Result<> addPerRow(Db& db, const Read& read, const std::string& step, Describe describe, Problems& out) {
  auto rows = readRows(db, read);
  if (!rows) return platform::Fail(rows.error());
  for (const std::string& row : *rows) out.push_back(problem(step, describe(row)));
  return {};
}

// A database as DROP DATABASE sees it.
struct DatabaseRow {
  bool isTemplate = false;
  bool owned = false;  // the user has its owner's privileges
};

// The database's row, or nullopt when there is no such database.
template <class Db>
Result<std::optional<DatabaseRow>> readDatabase(Db& db, const std::string& name) {
  auto rows = readRows(db, {"read database " + name, kDatabase, {name}});
  if (!rows) return platform::Fail(rows.error());
  if (rows->empty()) return std::nullopt;
  auto [isTemplate, owned] = splitFirst(rows->front());
  return DatabaseRow{isTemplate == "true", owned == "true"};
}

// What refuses DROP DATABASE name outright: rights, and what the database is.
void addRefusals(const User& user, const std::string& name, const DatabaseRow& row, Problems& out) {
  const std::string step = dropDatabaseStep(name);
  if (!row.owned) out.push_back(problem(step, "user " + quoted(user.name) + " is neither its owner nor a superuser"));
  if (row.isTemplate) out.push_back(problem(step, "it is a template database"));
  if (name == kMaintenanceDb) out.push_back(problem(step, "it is the database the command connects to"));
}

// What keeps DROP DATABASE name (which exists) from succeeding once the
// sessions that may be ended are gone. With activeSlots (a query of the
// slots clients hold), such a slot stands in its way too; nullptr where
// the step waits for their holders to let go.
template <class Db>
Result<> addDropProblems(Db& db, const User& user, const std::string& name, const DatabaseRow& row,
                         const char* activeSlots, Problems& out) {
  const std::string step = dropDatabaseStep(name);
  const std::vector<std::string> args = {name};
  addRefusals(user, name, row, out);
  if (activeSlots != nullptr) {
    auto r = addPerRow(
        db, {"read slots of " + name, activeSlots, args}, step,
        [](const std::string& slot) { return "logical replication slot " + quoted(slot) + " is active in it"; }, out);
    if (!r) return r;
  }
  auto r = addPerRow(db, {"read subscriptions of " + name, kSubscriptions, args}, step,
                [](const std::string& sub) { return "it holds subscription " + quoted(sub); }, out);
  if (!r) return r;
  r = addPerRow(db, {"read sessions of " + name, kSessionsNotEnded, args}, step,
                [&](const std::string& session) {
                  auto [count, role] = splitFirst(session);
                  return "user " + quoted(user.name) + " cannot end " + sessions(count) + " of role " + quoted(role) +
                         " connected to it";
                },
                out);
  if (!r) return r;
  return addPerRow(db, {"read prepared transactions of " + name, kPrepared, args}, step,
                   [](const std::string& gid) { return "it holds prepared transaction " + quoted(gid); }, out);
}

// What keeps CREATE DATABASE name, a copy of template1, from succeeding.
template <class Db>
Result<> addCreateProblems(Db& db, const User& user, const std::string& name, Problems& out) {
  const std::string step = createDatabaseStep(name);
  if (!user.superuser && !user.createdb) {
    out.push_back(problem(step, "user " + quoted(user.name) + " has no CREATEDB privilege"));
  }
  auto found = readDatabase(db, kTemplate);
  if (!found) return platform::Fail(found.error());
  if (!*found) {
    out.push_back(problem(step, "template database \"template1\" does not exist"));
    return {};
  }
  auto r = addPerRow(db, {"read sessions of template1", kTemplateSessions, {}}, step,
                     [](const std::string& count) {
                       return sessions(count) + (count == "1" ? " is" : " are") +
                              " connected to template1, which CREATE DATABASE copies";
                     },
                     out);
  if (!r) return r;
  return addPerRow(db, {"read prepared transactions of template1", kPrepared, {kTemplate}}, step,
                   [](const std::string& gid) {
                     return "template1 holds prepared transaction " + quoted(gid) + ", which CREATE DATABASE copies";
                   },
                   out);
}

constexpr const char* kNoWrites = "the server takes no writes (transaction_read_only is on)";

// The word for a relation of pg_class.relkind kind, as kLocksOnRelationsOf
// selects them.
std::string relationKind(std::string_view kind) {
  if (kind == "v") return "view";
  if (kind == "m") return "materialized view";
  if (kind == "S") return "sequence";
  if (kind == "f") return "foreign table";
  return "table";
}

}  // namespace

Result<Problems> checkTestInstance(pg::Database& db, std::span<const std::string> databases) {
  auto user = readUser(db);
  if (!user) return platform::Fail(user.error());
  auto noWrites = readOnly(db);
  if (!noWrites) return platform::Fail(noWrites.error());
  Problems out;
  if (*noWrites) {
    out.push_back(problem(databases.empty() ? createDatabaseStep(kFreshDb) : dropDatabaseStep(databases.front()),
                          kNoWrites));
  }
  for (const std::string& name : databases) {
    auto found = readDatabase(db, name);
    if (!found) return platform::Fail(found.error());
    if (!*found) continue;  // gone since it was listed
    if (auto r = addDropProblems(db, *user, name, **found, nullptr, out); !r) return platform::Fail(r.error());
  }
  if (auto r = addCreateProblems(db, *user, kFreshDb, out); !r) return platform::Fail(r.error());
  return out;
}

Result<std::string> whyRoleWouldStay(pg::Database& db, const std::string& role,
                                     std::span<const std::string> databases) {
  auto depending = readRows(db, {"read dependencies on role " + role, kDatabasesDependingOn, {role}});
  if (!depending) return platform::Fail(depending.error());
  auto locks = readRows(db, {"read locks on relations of role " + role, kLocksOnRelationsOf, {role}});
  if (!locks) return platform::Fail(locks.error());
  std::vector<std::string> reasons;
  for (const std::string& name : *depending) {
    // Those the reset drops before take what depends on the role with them.
    if (std::ranges::find(databases, name) != databases.end()) continue;
    reasons.push_back("objects in database " + quoted(name) + " depend on it");
  }
  for (const std::string& row : *locks) {
    auto [pid, rest] = splitFirst(row);
    auto [kind, relation] = splitFirst(rest);
    const std::string holder = pid.empty() ? "a prepared transaction" : "session " + pid;
    reasons.push_back(holder + " holds a lock on its " + relationKind(kind) + " " + quoted(relation));
  }
  std::string out;
  for (const std::string& reason : reasons) out += (out.empty() ? "" : "; ") + reason;
  return out;
}

Result<std::vector<SlotRemoval>> listSlotsTheResetRemoves(pg::Database& db, std::span<const std::string> databases) {
  auto service = readRows(db, {std::string(kListSlotsStep), kServiceSlots, {}});
  if (!service) return platform::Fail(service.error());
  std::vector<SlotRemoval> out;
  for (const std::string& row : *service) {
    auto [active, rest] = splitFirst(row);
    auto [slot, database] = splitFirst(rest);
    out.push_back({slot, active == "true", database});
  }
  for (const std::string& name : databases) {
    auto rows = readRows(db, {"read slots of " + name, kOtherSlotsOf, {name}});
    if (!rows) return platform::Fail(rows.error());
    for (const std::string& row : *rows) {
      auto [active, slot] = splitFirst(row);
      out.push_back({slot, active == "true", name});
    }
  }
  return out;
}

Result<Problems> checkMetadataDb(pg::Connection& conn, std::string_view target) {
  const std::string name(target);
  auto version = readRows(conn, {"read server version", kServerVersion, {}});
  if (!version) return platform::Fail(version.error());
  auto user = readUser(conn);
  if (!user) return platform::Fail(user.error());
  auto noWrites = readOnly(conn);
  if (!noWrites) return platform::Fail(noWrites.error());
  Problems out;
  const std::string drop = dropDatabaseStep(name);
  int num = 0;
  if (!version->empty()) std::from_chars(version->front().data(), version->front().data() + version->front().size(), num);
  if (num < 130000) {
    out.push_back(problem(drop, "the server runs PostgreSQL " + std::to_string(num / 10000) +
                                    ", and DROP DATABASE ... WITH (FORCE) needs 13 or later"));
  }
  if (*noWrites) out.push_back(problem(drop, kNoWrites));
  auto found = readDatabase(conn, name);
  if (!found) return platform::Fail(found.error());
  if (*found) {
    if (auto r = addDropProblems(conn, *user, name, **found, kActiveSlotsOf, out); !r) return platform::Fail(r.error());
  }
  if (auto r = addCreateProblems(conn, *user, name, out); !r) return platform::Fail(r.error());
  return out;
}

}  // namespace cleanup
