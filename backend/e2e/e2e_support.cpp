/*
 * Runs scripts/testenv as a child process and reads what its servers hold over direct libpq and
 * hiredis connections. ReadSettings supplies the ports and passwords that callers then hand to the
 * readers. Each reader opens its own connection and closes it on return, so no state is shared
 * between calls. *error is written only on failure, so callers must pass it in empty and test it
 * afterwards.
 */
#include "e2e/e2e_support.h"

#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <fstream>
#include <memory>

#include "internal/platform/postgres/postgres.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

std::map<std::string, std::string> ReadSettings(const fs::path& file) {
  std::map<std::string, std::string> settings;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The first '=' splits the line, so a value may hold more of them, as a DSN does.
    size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string value = line.substr(eq + 1);
    // The size check keeps a value that is one lone quote from being taken for a quoted pair.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    settings[line.substr(0, eq)] = value;
  }
  return settings;
}

std::map<std::string, std::string> InheritedEnvironment(const std::vector<std::string>& without) {
  std::map<std::string, std::string> env;
  // The array ends with a null pointer.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& name : without) env.erase(name);
  return env;
}

fs::path ScriptsDir() { return fs::path(CLEANUP_TESTENV).parent_path(); }

testsupport::RunResult Testenv(const fs::path& state, std::vector<std::string> args) {
  testsupport::RunOptions options;
  options.argv = {"/bin/bash", CLEANUP_TESTENV};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.argv.push_back("--state");
  options.argv.push_back(state.string());
  options.env = InheritedEnvironment();
  // Installing the server builds on a cold cache takes a while.
  options.timeout = std::chrono::minutes(10);
  return testsupport::Run(options);
}

namespace {

struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgConnCloser>;

// The connection is made from separate parameters, so no connection string
// holding the password is ever formed.
PgConn connect(const std::string& port, const std::string& user, const std::string& password, const std::string& db,
               std::string* error) {
  // Both arrays run in parallel and must end with a null at the same index.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "connect_timeout", nullptr};
  const char* values[] = {"127.0.0.1", port.c_str(), user.c_str(), password.c_str(), db.c_str(), "disable", "10", nullptr};
  // The 0 turns off dbname expansion, so a database name holding '=' is not parsed as a connection
  // string.
  PgConn conn(PQconnectdbParams(keys, values, 0));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    *error = "connect to 127.0.0.1:" + port + " as " + user + ": " + PQerrorMessage(conn.get());
    return nullptr;
  }
  return conn;
}

std::vector<std::string> column(PGconn* conn, const char* sql, std::string* error) {
  // PQexec may return null; libpq reports that as a fatal error status, so the check below covers
  // it.
  platform::postgres::ResultPtr res(PQexec(conn, sql));
  std::vector<std::string> values;
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
    *error = std::string("query failed: ") + PQresultErrorMessage(res.get());
    return values;
  }
  for (int i = 0; i < PQntuples(res.get()); ++i) values.emplace_back(PQgetvalue(res.get(), i, 0));
  return values;
}

}  // namespace

ServerState ReadServerState(const std::string& port, const std::string& user, const std::string& password,
                            std::string* error) {
  ServerState state;
  // Databases, roles and slots are visible from any database of a server, so one connection is
  // enough. It goes to postgres because the command leaves that database in place.
  PgConn conn = connect(port, user, password, "postgres", error);
  if (!conn) return state;
  state.databases = column(conn.get(), "SELECT datname FROM pg_database WHERE NOT datistemplate ORDER BY 1", error);
  state.templates = column(conn.get(), "SELECT datname FROM pg_database WHERE datistemplate ORDER BY 1", error);
  // The backslash makes the underscore literal. A bare _ matches any character, so 'pg_%' would
  // also hide the role pgadmin.
  state.roles = column(conn.get(), "SELECT rolname FROM pg_roles WHERE rolname NOT LIKE 'pg\\_%' ORDER BY 1", error);
  state.slots = column(conn.get(), "SELECT slot_name FROM pg_replication_slots ORDER BY 1", error);
  return state;
}

std::vector<std::string> ReadTables(const std::string& port, const std::string& user, const std::string& password,
                                    const std::string& db, std::string* error) {
  PgConn conn = connect(port, user, password, db, error);
  if (!conn) return {};
  return column(conn.get(),
                "SELECT schemaname || '.' || tablename FROM pg_tables"
                " WHERE schemaname NOT IN ('pg_catalog', 'information_schema') ORDER BY 1",
                error);
}

long long CountKeys(const std::string& port, const std::string& password, int db, std::string* error) {
  // std::stoi throws when the port is empty or not a number, so a missing setting surfaces as an
  // exception, not through *error.
  std::unique_ptr<redisContext, decltype(&redisFree)> ctx(redisConnect("127.0.0.1", std::stoi(port)), &redisFree);
  if (!ctx || ctx->err) {
    *error = "connect to the cache on 127.0.0.1:" + port + " failed";
    return -1;
  }
  // Arguments go out with their lengths, so a password with blanks or quotes arrives unchanged.
  // The pointers refer into args, which outlives the call.
  auto command = [&](const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return std::unique_ptr<redisReply, decltype(&freeReplyObject)>(
        static_cast<redisReply*>(redisCommandArgv(ctx.get(), int(argv.size()), argv.data(), lens.data())),
        &freeReplyObject);
  };
  // The order matters: AUTH opens the connection for use, SELECT sets its database, and DBSIZE
  // counts the database selected.
  auto auth = command({"AUTH", password});
  auto select = command({"SELECT", std::to_string(db)});
  auto size = command({"DBSIZE"});
  // A reply is null when the connection broke. A refused SELECT must count as failure too, or
  // DBSIZE would report the keys of database 0.
  if (!auth || auth->type == REDIS_REPLY_ERROR || !select || select->type == REDIS_REPLY_ERROR || !size ||
      size->type != REDIS_REPLY_INTEGER) {
    *error = "the cache did not answer AUTH, SELECT and DBSIZE";
    return -1;
  }
  return size->integer;
}

}  // namespace e2e
