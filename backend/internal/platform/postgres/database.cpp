/*
 * Checks connection parameters up front and connects only when a statement or Ping needs it. Open
 * tests the keywords against libpq's own list and keeps the parameters; Exec and Query pass
 * through ensureConnected, which fills conn_ from them. A failed attempt leaves conn_ empty, so
 * the next call tries again, and so does the first call after Close.
 */
#include <libpq-fe.h>

#include <set>

#include "internal/platform/postgres/postgres.h"

namespace platform::postgres {

namespace {

std::set<std::string> knownKeywords() {
  std::set<std::string> known;
  ConninfoPtr defaults(PQconndefaults());
  // An empty set stands for a failed allocation, which Open reports as out of memory instead of
  // calling the first keyword invalid.
  if (defaults == nullptr) return known;
  for (const PQconninfoOption* o = defaults.get(); o->keyword != nullptr; ++o) known.insert(o->keyword);
  return known;
}

}  // namespace

Result<Database> Database::Open(std::vector<Param> params) {
  std::set<std::string> known = knownKeywords();
  if (known.empty()) return Fail("out of memory");
  for (const Param& p : params) {
    if (!known.contains(p.keyword)) return Fail("invalid connection option \"" + p.keyword + "\"");
    // A NUL byte would silently cut the value short at the C boundary.
    if (p.value.find('\0') != std::string::npos) return Fail("connection option " + p.keyword + " holds a NUL byte");
  }
  return Database(std::move(params));
}

Result<> Database::ensureConnected() {
  if (conn_.IsOpen()) return {};
  auto conn = Connect(params_);
  if (!conn) return Fail(conn.error());
  conn_ = std::move(*conn);
  return {};
}

Result<> Database::Ping() {
  if (conn_.IsOpen()) return conn_.Exec("SELECT 1");
  // Connect verifies a new connection before returning it, so no SELECT 1 follows.
  return ensureConnected();
}

Result<> Database::Exec(const std::string& sql, std::span<const std::string> params) {
  if (auto r = ensureConnected(); !r) return r;
  return conn_.Exec(sql, params);
}

Result<Rows> Database::Query(const std::string& sql, std::span<const std::string> params) {
  if (auto r = ensureConnected(); !r) return Fail(r.error());
  return conn_.Query(sql, params);
}

Result<std::vector<std::string>> QueryAll(Database& db, const std::string& sql, std::span<const std::string> params) {
  auto rows = db.Query(sql, params);
  if (!rows) return Fail(rows.error());
  return ReadAll(std::move(*rows));
}

}  // namespace platform::postgres
