#pragma once

// A thin layer over libpq: move-only owners of a connection and of a result
// set, statements run on their own outside any transaction block, and
// queries whose rows hold one text column, read row by row. A failed
// statement's error is the server's own text (kind ErrorKind::Server).
// No error text handed on holds a password that went into the connection
// (see SecretsOf in options.h) where it stands as a value: after
// "password=", or as the whole content of a quoted value; each such one is
// replaced by "***", and the words of a message are left as they are. A
// connection attempt gives up after 10 seconds unless told otherwise, and
// at once after an interrupt. A statement waits for a lock at most 10
// seconds, unless the session has a lock_timeout of its own (see
// kBoundLockWait in options.h).
// libpq's notices (such as "database ... does not exist, skipping") are
// never printed.
//
// Nothing here is safe to share between threads: one connection, one thread.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/errors/error.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;
typedef struct _PQconninfoOption PQconninfoOption;

namespace platform::postgres {

// Owners of libpq's allocations: a result freed by PQclear, an option
// array freed by PQconninfoFree.
struct ClearResult {
  void operator()(PGresult* res) const;
};
struct FreeConninfo {
  void operator()(PQconninfoOption* options) const;
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;
using ConninfoPtr = std::unique_ptr<PQconninfoOption, FreeConninfo>;

// One connection parameter, as libpq's keyword/value arrays take it.
struct Param {
  std::string keyword;
  std::string value;
};

class Rows;

// An open connection. Closed when the owner goes away.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with positional text parameters ($1, $2, ...), on
  // its own and outside any transaction block. Fails with the server's
  // error text, or libpq's when the connection is broken.
  Result<> Exec(const std::string& sql, std::span<const std::string> params = {});

  // Starts a query with positional text parameters and returns its rows,
  // read one at a time. Fails with the server's error text when the
  // statement itself is refused. The Rows borrow this connection: no other
  // statement may run on it, and it must outlive them, until they close.
  Result<Rows> Query(const std::string& sql, std::span<const std::string> params = {});

  bool IsOpen() const { return conn_ != nullptr; }
  // Where the connection went, as libpq reports it (PQhost, PQport):
  // "HOST:PORT", the host being the name or address of the server it
  // reached, or the directory of its Unix socket as it stands; the
  // parameters' defaults (PGHOST, PGPORT, the local socket) included. Empty
  // for a closed connection.
  std::string Server() const;
  // Closes the connection now; the owner is then empty.
  void Close();

 private:
  friend Result<Connection> Connect(std::span<const Param> params);
  Connection(PGconn* conn, std::shared_ptr<const std::vector<std::string>> secrets)
      : conn_(conn), secrets_(std::move(secrets)) {}
  PGconn* conn_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> secrets_;
};

// Connects with libpq's keyword/value arrays; a value is never read as a
// connection string of its own, so no value can add or change parameters.
// The connection is made and verified before this returns; libpq's
// environment fallbacks apply to parameters not given, and connect_timeout
// defaults to 10 seconds (WithDefaultConnectTimeout). Once open, the
// session's lock waits are bounded (kBoundLockWait); a failure of that
// statement fails the connection. The error is libpq's text, with the
// passwords masked; an interrupt that comes before or while it connects
// ends it with process::InterruptedError() (see
// FinishConnect in connect.h for the timeout and the hosts tried).
Result<Connection> Connect(std::span<const Param> params);

// Takes PGHOSTADDR and PGSERVICE out of the process environment, so that
// libpq never falls back to them: the first would send every TCP
// connection to its address whatever host the parameters name, the second
// would fill in parameters from a service-file entry (no service file is
// read unless a connection names its service itself). A connection whose
// own parameters name hostaddr or service keeps them; the other PG*
// variables (PGPASSWORD, PGPASSFILE, PGCONNECT_TIMEOUT, PGSSLMODE...) keep
// their meaning. Call it once, after the settings are loaded (a ".env"
// file may have set either) and before the first connection. Other
// threads may read the environment meanwhile (platform::dotenv::Unset);
// none may change it.
void DropRedirectingEnvironment();

// Connects from a key=value (or URI) connection string. A string libpq
// cannot read fails with "invalid connection string" alone: libpq's own
// complaint may quote a piece of the string, which may be the password.
Result<Connection> ConnectString(const std::string& conninfo);

// The rows of a query, each read as one text. Finished (and the
// connection freed for the next statement) by Close or when the owner goes
// away; rows not yet read are then discarded.
class Rows {
 public:
  // Moves to the next row. False after the last row, or when reading
  // failed, which Err then reports.
  bool Next();
  // The current row's first column as text. Fails for a NULL value or a
  // row without columns.
  Result<std::string> Scan() const;
  // The error that ended the iteration early, or success.
  Result<> Err() const;
  // Finishes the result set; later calls do nothing.
  void Close();

 private:
  friend class Connection;
  // Reads and frees the results the connection still holds, so that it
  // takes the next statement.
  struct Drain {
    void operator()(PGconn* conn) const;
  };
  Rows(PGconn* conn, ResultPtr first, std::shared_ptr<const std::vector<std::string>> secrets)
      : conn_(conn), pending_(std::move(first)), secrets_(std::move(secrets)) {}

  // Declared first, so that the results below are freed before the
  // connection is drained.
  std::unique_ptr<PGconn, Drain> conn_;  // borrowed: drained, never closed
  ResultPtr current_;
  ResultPtr pending_;  // the first row, received by Query
  std::shared_ptr<const std::vector<std::string>> secrets_;
  std::optional<Error> err_;
};

// Reads every row of rows into a list: a row that cannot be read fails
// with that row's error, and an iteration error is returned unchanged.
// The rows are closed on every way out.
Result<std::vector<std::string>> ReadAll(Rows rows);

// Runs a query and reads every row: fails as Query does when the statement
// is refused, else as ReadAll does.
Result<std::vector<std::string>> QueryAll(Connection& conn, const std::string& sql,
                                          std::span<const std::string> params = {});

// A handle used the way a connection pool is: Open only checks the
// parameters, without contacting the server; Ping makes and verifies the
// connection; Exec and Query use it, connecting first when needed.
class Database {
 public:
  // Fails when a keyword is unknown to libpq or a value holds a NUL byte.
  // The error names the keyword, never a value.
  static Result<Database> Open(std::vector<Param> params);

  // Connects when not yet connected, else checks the connection with a
  // trivial statement.
  Result<> Ping();
  Result<> Exec(const std::string& sql, std::span<const std::string> params = {});
  Result<Rows> Query(const std::string& sql, std::span<const std::string> params = {});
  void Close() { conn_.Close(); }

 private:
  explicit Database(std::vector<Param> params) : params_(std::move(params)) {}
  Result<> ensureConnected();

  std::vector<Param> params_;
  Connection conn_;
};

// QueryAll over a Database, which connects first when needed.
Result<std::vector<std::string>> QueryAll(Database& db, const std::string& sql,
                                          std::span<const std::string> params = {});

// Turns on single-row mode for the query just sent, returning 1, or 0
// when libpq refuses; PQsetSingleRowMode, replaced only by tests.
extern int (*setSingleRowMode)(PGconn* conn);

}  // namespace platform::postgres
