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

// The metadata stage's connection stays open until the process ends: it
// is kept here (NeverDestroyed), so no way out of the stage or of the
// process closes it earlier.
pg::Connection& keepUntilExit(pg::Connection conn) {
  static platform::NeverDestroyed<std::vector<std::unique_ptr<pg::Connection>>> kept;
  kept->push_back(std::make_unique<pg::Connection>(std::move(conn)));
  return *kept->back();
}

}  // namespace

std::string quoteIdentifier(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Result<RewrittenDsn> metadataSystemDsn(const config::EnvVariables& env) {
  auto dsn = pg::RewriteDbName(env.DatabaseDsn, kMaintenanceDb);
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
