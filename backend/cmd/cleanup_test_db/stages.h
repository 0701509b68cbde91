#pragma once

// The cleanup stages and the SQL they issue.

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/platform/slog/slog.h"

namespace cleanup {

using platform::Result;
using platform::slog::Logger;

// Stage 2: drops and recreates the metadata database named by
// env.DatabaseDsn, connected to the maintenance database "postgres".
Result<> resetMetadataDb(const Logger& log, const config::EnvVariables& env);

// Resets one test PostgreSQL instance reached at host:port as "testuser":
// leftover replication slots, every user database (then an empty
// "testdb"), every role but postgres, testuser and the built-in ones.
Result<> resetOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                   std::string_view port);

// The pieces of the two PostgreSQL stages, each usable on its own.

struct RewrittenDsn {
  std::string origDbName;  // the database the connection string named
  std::string rewritten;   // the same string naming newDbName instead
};

// Reads a key=value connection string the way libpq does (blanks around
// "=", single-quoted values with backslash escapes) and replaces the value
// of every "dbname" parameter with newDbName. The other parameters are
// kept as written, in their order, joined by single spaces. origDbName is
// the value of the last dbname parameter. Fails with "invalid DSN token"
// for a parameter without "=" or an unterminated quote, and with "DSN
// missing dbname" when there is no dbname or the last one is empty. The
// errors never quote the string: it holds the password.
Result<RewrittenDsn> rewriteDbName(std::string_view dsn, std::string_view newDbName);

// The metadata stage's two first steps, shared with the dry run: the
// connection string rewritten to the maintenance database "postgres"
// (failing with "parse TEST_DATABASE_DSN: ..."), and the connection made
// with it (failing with "connect to system postgres DB: ...").
Result<RewrittenDsn> metadataSystemDsn(const config::EnvVariables& env);
Result<platform::postgres::Connection> connectMetadataServer(const RewrittenDsn& dsn);

// A test instance's maintenance database, connected as "testuser" and
// pinged, as every visit of an instance starts. Fails with "open: ..." or
// "ping: ...".
Result<platform::postgres::Database> openTestInstance(std::string_view host, std::string_view port);

// s as an SQL identifier: in double quotes, inner double quotes doubled.
std::string quoteIdentifier(std::string_view s);

// Drops the replication slots the backup service leaves behind, those
// named like dumpvault_basebackup_% or dumpvault_slot_% (each underscore
// matching any character). A slot that cannot be dropped is logged at WARN
// and skipped; only reading the list can fail.
Result<> dropDumpvaultReplicationSlots(const Logger& log, platform::postgres::Database& db);

// Every database but "postgres" and the templates, in the server's order.
Result<std::vector<std::string>> listUserDatabases(platform::postgres::Database& db);

// Every role but "postgres", "testuser" and those beginning with "pg_",
// in the server's order.
Result<std::vector<std::string>> listUserRoles(platform::postgres::Database& db);

}  // namespace cleanup
