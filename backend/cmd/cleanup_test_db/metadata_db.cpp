// Stage 2: the metadata database is dropped and created again, from a
// connection to the server's maintenance database "postgres".

#include <memory>

#include "cmd/cleanup_test_db/stages.h"
#include "internal/platform/once/never_destroyed.h"

namespace cleanup {

namespace {

namespace pg = platform::postgres;
using platform::Fail;
using platform::Wrapf;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct DsnParam {
  std::string key;
  std::string value;
  std::string_view text;  // the parameter as written
};

// Reads one value from dsn at i, quoted or bare; a backslash takes the
// next character as it is. False for an unterminated quote.
bool readValue(std::string_view dsn, size_t& i, std::string& value) {
  const size_t n = dsn.size();
  if (i < n && dsn[i] == '\'') {
    for (++i;; ++i) {
      if (i == n) return false;
      if (dsn[i] == '\'') break;
      if (dsn[i] == '\\' && ++i == n) return false;
      value += dsn[i];
    }
    ++i;
    return true;
  }
  for (; i < n && !isBlank(dsn[i]); ++i) {
    if (dsn[i] == '\\' && ++i == n) break;
    value += dsn[i];
  }
  return true;
}

// Splits a key=value connection string into its parameters with the
// rules libpq itself applies, so that the database we drop is the one a
// client connecting with the same string would reach.
Result<std::vector<DsnParam>> readDsn(std::string_view dsn) {
  std::vector<DsnParam> params;
  const size_t n = dsn.size();
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < n && isBlank(dsn[i])) ++i;
  };
  for (skipBlanks(); i < n; skipBlanks()) {
    const size_t start = i;
    DsnParam p;
    while (i < n && dsn[i] != '=' && !isBlank(dsn[i])) p.key += dsn[i++];
    skipBlanks();
    if (i == n || dsn[i] != '=') return Fail("invalid DSN token");
    ++i;
    skipBlanks();
    if (!readValue(dsn, i, p.value)) return Fail("invalid DSN token");
    p.text = dsn.substr(start, i - start);
    params.push_back(std::move(p));
  }
  return params;
}

// A value as libpq reads it back: bare when it can be, else quoted.
std::string dsnValue(std::string_view v) {
  bool bare = !v.empty();
  for (char c : v) bare = bare && !isBlank(c) && c != '\'' && c != '\\';
  if (bare) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The metadata stage's connection stays open until the process ends: it
// is kept here (NeverDestroyed), so no way out of the stage or of the
// process closes it earlier.
pg::Connection& keepUntilExit(pg::Connection conn) {
  static platform::NeverDestroyed<std::vector<std::unique_ptr<pg::Connection>>> kept;
  kept->push_back(std::make_unique<pg::Connection>(std::move(conn)));
  return *kept->back();
}

// libpq reads a string that begins with one of these as a URL (after
// blanks, it is still meant as one). Read as key=value pairs, it would be
// refused as "invalid DSN token" or, with a query part, as "DSN missing
// dbname", neither of which says what is wrong.
bool isUrl(std::string_view dsn) {
  while (!dsn.empty() && isBlank(dsn.front())) dsn.remove_prefix(1);
  return dsn.starts_with("postgresql://") || dsn.starts_with("postgres://");
}

}  // namespace

Result<RewrittenDsn> rewriteDbName(std::string_view dsn, std::string_view newDbName) {
  if (isUrl(dsn)) return Fail("a URL is not supported, write it as key=value pairs");
  auto params = readDsn(dsn);
  if (!params) return Fail(params.error());
  RewrittenDsn out;
  for (const DsnParam& p : *params) {
    if (!out.rewritten.empty()) out.rewritten += ' ';
    if (p.key == "dbname") {
      out.rewritten += "dbname=" + dsnValue(newDbName);
      out.origDbName = p.value;
    } else {
      out.rewritten += p.text;
    }
  }
  if (out.origDbName.empty()) return Fail("DSN missing dbname");
  return out;
}

std::string quoteIdentifier(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Result<RewrittenDsn> metadataSystemDsn(const config::EnvVariables& env) {
  auto dsn = rewriteDbName(env.DatabaseDsn, kMaintenanceDb);
  // Whichever variable supplied the string, the operator knows it by this name.
  if (!dsn) return Wrapf("parse TEST_DATABASE_DSN", dsn.error());
  return dsn;
}

Result<pg::Connection> connectMetadataServer(const RewrittenDsn& dsn) {
  auto opened = pg::ConnectString(dsn.rewritten);
  if (!opened) return Wrapf("connect to system postgres DB", opened.error());
  return opened;
}

Result<MetadataServer> learnMetadataServer(pg::Connection& conn, const RewrittenDsn& dsn) {
  auto id = readServerIdentity(conn);
  if (!id) return Fail(id.error());
  return MetadataServer{std::move(*id), dsn.origDbName};
}

Result<> resetMetadataDb(const Logger& log, const config::EnvVariables& env, MetadataServer& learned) {
  auto dsn = metadataSystemDsn(env);
  if (!dsn) return Fail(dsn.error());
  const std::string& target = dsn->origDbName;
  log.Info("resetting metadata DB", {{"db", target}});

  auto opened = connectMetadataServer(*dsn);
  if (!opened) return Fail(opened.error());
  pg::Connection& conn = keepUntilExit(std::move(*opened));
  // Learned before the drop: when it cannot be, nothing is dropped.
  auto server = learnMetadataServer(conn, *dsn);
  if (!server) return Fail(server.error());
  learned = std::move(*server);

  const std::string quoted = quoteIdentifier(target);
  // FORCE ends the sessions still connected to the database (the backend
  // under test may hold some); the server must be 13 or later.
  if (auto r = conn.Exec("DROP DATABASE IF EXISTS " + quoted + " WITH (FORCE)"); !r) {
    return Wrapf(dropDatabaseStep(target), r.error());
  }
  if (auto r = conn.Exec("CREATE DATABASE " + quoted); !r) return Wrapf(createDatabaseStep(target), r.error());
  log.Info("metadata DB reset complete", {{"db", target}});
  return {};
}

}  // namespace cleanup
