// The identity of a PostgreSQL server, read over any connection to it, and
// what the instance reset keeps on the server of the metadata database.

#include <sstream>

#include "cmd/cleanup_test_db/stages.h"

namespace cleanup {

namespace {

namespace pg = platform::postgres;
using platform::Fail;
using platform::Wrapf;

// The start as a number, not as a timestamp text: the text depends on the
// session's TimeZone and DateStyle, which the two users may set apart.
// Two fields, start and port, and a third, "readable", when
// pg_control_system() may be called (an administrator may revoke it; a
// statement calling it then fails, even where the call is never reached).
constexpr const char* kReadIdentity =
    "SELECT concat_ws(' ', (extract(epoch FROM pg_postmaster_start_time()) * 1000000)::bigint,\n"
    "current_setting('port'), CASE WHEN has_function_privilege('pg_control_system()', 'EXECUTE') THEN 'readable' END)";
constexpr const char* kReadSystemId = "SELECT system_identifier::text FROM pg_control_system()";

template <class Conn>
Result<std::string> readOne(Conn& conn, const char* sql) {
  auto values = pg::QueryAll(conn, sql);
  if (!values) return Fail(values.error());
  if (values->size() != 1) return Fail("expected one row, got " + std::to_string(values->size()));
  return std::move(values->front());
}

template <class Conn>
Result<ServerIdentity> readIdentity(Conn& conn) {
  auto fields = readOne(conn, kReadIdentity);
  if (!fields) return Wrapf("read server identity", fields.error());
  std::istringstream in(*fields);
  ServerIdentity id;
  std::string readable;
  in >> id.startedAt >> id.port >> readable;
  if (id.port.empty()) return Fail("read server identity: unexpected row");
  if (readable == "readable") {
    auto systemId = readOne(conn, kReadSystemId);
    if (!systemId) return Wrapf("read server identity", systemId.error());
    id.systemId = std::move(*systemId);
  }
  return id;
}

}  // namespace

bool sameServer(const ServerIdentity& a, const ServerIdentity& b) {
  if (a.port != b.port) return false;
  // A restart between the two readings changes the start, not the system
  // identifier; the start stands in only where a user may not read it.
  if (!a.systemId.empty() && !b.systemId.empty()) return a.systemId == b.systemId;
  return a.startedAt == b.startedAt;
}

Result<ServerIdentity> readServerIdentity(pg::Connection& conn) { return readIdentity(conn); }
Result<ServerIdentity> readServerIdentity(pg::Database& db) { return readIdentity(db); }

}  // namespace cleanup
