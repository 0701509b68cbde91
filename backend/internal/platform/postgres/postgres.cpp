#include "internal/platform/postgres/postgres.h"

#include <libpq-fe.h>

#include <memory>
#include <utility>

#include "internal/platform/postgres/connect.h"
#include "internal/platform/postgres/options.h"
#include "internal/platform/process/signals.h"

namespace platform::postgres {

namespace {

using Secrets = std::shared_ptr<const std::vector<std::string>>;

// Every error leaves the layer through here.
Error masked(const Error& e, const Secrets& secrets) {
  if (secrets == nullptr) return e;
  return Error(Masked(e.Text(), *secrets), e.Kind());
}

void ignoreNotice(void*, const char*) {}

// libpq ends its messages with a newline; an error text has none.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Error connectionError(PGconn* conn, std::string_view fallback) {
  std::string text = trimmed(PQerrorMessage(conn));
  if (text.empty()) text = fallback;
  return Error(std::move(text), PQstatus(conn) == CONNECTION_BAD ? ErrorKind::Closed : ErrorKind::Other);
}

// A statement's failure: the server's text when the server refused it,
// else libpq's account of what went wrong on the connection.
Error resultError(PGconn* conn, const PGresult* res) {
  std::string text = trimmed(PQresultErrorMessage(res));
  if (text.empty()) return connectionError(conn, "statement failed");
  if (PQresultErrorField(res, PG_DIAG_SQLSTATE) != nullptr) return Error(std::move(text), ErrorKind::Server);
  return Error(std::move(text), PQstatus(conn) == CONNECTION_BAD ? ErrorKind::Closed : ErrorKind::Other);
}

std::vector<const char*> paramValues(std::span<const std::string> params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  return values;
}

// While it lives, an interrupt that stays pending asks the server to cancel
// the statement in flight, so a statement that waits (on a lock, say) ends
// and the command can stop. PQcancel is made to be called from elsewhere.
class StatementCancel {
 public:
  explicit StatementCancel(PGconn* conn)
      : cancel_(PQgetCancel(conn), PQfreeCancel), guard_([c = cancel_.get()] {
          char reason[256];
          if (c != nullptr) (void)PQcancel(c, reason, sizeof reason);
        }) {}

 private:
  std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel_;
  process::CancelOnInterrupt guard_;  // gone before cancel_ is freed
};

ResultPtr nextResult(PGconn* conn) {
  StatementCancel cancel(conn);
  return ResultPtr(PQgetResult(conn));
}

}  // namespace

// A seam for the tests of a refused single-row mode, which libpq gives no
// way to provoke: a process-wide pointer, like the function it stands for.
int (*setSingleRowMode)(PGconn*) = PQsetSingleRowMode;

void ClearResult::operator()(PGresult* res) const { PQclear(res); }
void FreeConninfo::operator()(PQconninfoOption* options) const { PQconninfoFree(options); }

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), secrets_(std::move(other.secrets_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    conn_ = std::exchange(other.conn_, nullptr);
    secrets_ = std::move(other.secrets_);
  }
  return *this;
}

std::string Connection::Server() const {
  if (conn_ == nullptr) return "";
  const char* host = PQhost(conn_);
  const char* port = PQport(conn_);
  return std::string(host ? host : "") + ':' + (port ? port : "");
}

void Connection::Close() {
  if (conn_ != nullptr) PQfinish(std::exchange(conn_, nullptr));
}

Result<> Connection::Exec(const std::string& sql, std::span<const std::string> params) {
  if (conn_ == nullptr) return Fail("connection is closed", ErrorKind::Closed);
  StatementCancel cancel(conn_);
  if (process::Interrupted()) return Fail(process::InterruptedError());
  std::vector<const char*> values = paramValues(params);
  // The extended protocol runs exactly one statement per call, in autocommit.
  ResultPtr res(PQexecParams(conn_, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
  if (res == nullptr) return Fail(masked(connectionError(conn_, "statement failed"), secrets_));
  ExecStatusType status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return Fail(masked(resultError(conn_, res.get()), secrets_));
  return {};
}

Result<Rows> Connection::Query(const std::string& sql, std::span<const std::string> params) {
  if (conn_ == nullptr) return Fail("connection is closed", ErrorKind::Closed);
  StatementCancel cancel(conn_);
  if (process::Interrupted()) return Fail(process::InterruptedError());
  std::vector<const char*> values = paramValues(params);
  if (PQsendQueryParams(conn_, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0) != 1) {
    return Fail(masked(connectionError(conn_, "query failed"), secrets_));
  }
  // Single-row mode hands the rows over as they arrive, so a long list
  // never sits in memory whole and a failure after some rows shows as an
  // iteration error, not as a failed query. Refused, it would leave the
  // rows in one result that must not pass for a query that found none.
  if (setSingleRowMode(conn_) != 1) {
    Rows(conn_, nullptr, secrets_).Close();
    return Fail("query failed: single-row mode refused");
  }
  ResultPtr first(PQgetResult(conn_));
  if (first == nullptr) return Fail(masked(connectionError(conn_, "query returned no result"), secrets_));
  ExecStatusType status = PQresultStatus(first.get());
  if (status == PGRES_SINGLE_TUPLE) return Rows(conn_, std::move(first), secrets_);
  Rows rows(conn_, nullptr, secrets_);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
    rows.Close();
    return rows;
  }
  Error err = masked(resultError(conn_, first.get()), secrets_);
  rows.Close();
  return Fail(std::move(err));
}

Result<Connection> Connect(std::span<const Param> given) {
  if (process::Interrupted()) return Fail(process::InterruptedError());
  const std::vector<Param> params = WithDefaultConnectTimeout(given);
  auto secrets = std::make_shared<const std::vector<std::string>>(SecretsOf(params));
  ConnPtr conn = StartConnect(params);
  if (conn == nullptr) return Fail("out of memory");
  if (auto r = FinishConnect(conn); !r) return Fail(masked(r.error(), secrets));
  PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
  // One-line error texts: severity and message, no detail or hint lines.
  PQsetErrorVerbosity(conn.get(), PQERRORS_TERSE);
  Connection owner(conn.release(), secrets);
  if (auto r = owner.Exec(kBoundLockWait); !r) return Fail(r.error());
  return owner;
}

Result<Connection> ConnectString(const std::string& conninfo) {
  char* parseError = nullptr;
  ConninfoPtr options(PQconninfoParse(conninfo.c_str(), &parseError));
  if (options == nullptr) {
    if (parseError != nullptr) PQfreemem(parseError);
    return Fail("invalid connection string");
  }
  std::vector<Param> params;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) params.push_back({o->keyword, o->val});
  }
  options.reset();
  return Connect(params);
}

bool Rows::Next() {
  current_ = std::move(pending_);
  if (current_ != nullptr) return true;
  if (conn_ == nullptr) return false;
  ResultPtr res = nextResult(conn_.get());
  if (res == nullptr) {
    (void)conn_.release();  // every result is read: nothing to drain
    return false;
  }
  ExecStatusType status = PQresultStatus(res.get());
  if (status == PGRES_SINGLE_TUPLE) {
    current_ = std::move(res);
    return true;
  }
  if (status != PGRES_TUPLES_OK) err_ = masked(resultError(conn_.get(), res.get()), secrets_);
  Close();
  return false;
}

Result<std::string> Rows::Scan() const {
  const PGresult* row = current_.get();
  if (row == nullptr) return Fail("no current row");
  if (PQnfields(row) < 1) return Fail("row holds no column");
  if (PQgetisnull(row, 0, 0)) return Fail("cannot read NULL as text");
  return std::string(PQgetvalue(row, 0, 0), size_t(PQgetlength(row, 0, 0)));
}

Result<> Rows::Err() const {
  if (err_) return Fail(*err_);
  return {};
}

void Rows::Close() {
  current_.reset();
  pending_.reset();
  conn_.reset();
}

void Rows::Drain::operator()(PGconn* conn) const {
  // The connection takes no new statement until every result is consumed.
  while (nextResult(conn) != nullptr) {
  }
}

Result<std::vector<std::string>> ReadAll(Rows rows) {
  std::vector<std::string> out;
  while (rows.Next()) {
    auto value = rows.Scan();
    if (!value) return Fail(value.error());
    out.push_back(std::move(*value));
  }
  if (auto err = rows.Err(); !err) return Fail(err.error());
  return out;
}

Result<std::vector<std::string>> QueryAll(Connection& conn, const std::string& sql,
                                          std::span<const std::string> params) {
  auto rows = conn.Query(sql, params);
  if (!rows) return Fail(rows.error());
  return ReadAll(std::move(*rows));
}

}  // namespace platform::postgres
