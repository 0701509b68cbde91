#pragma once

// Test support: throwaway PostgreSQL clusters on free loopback ports.
//
// Each cluster is a copy of one initdb template (made once per server
// installation and build tree, then reused by every test process), started
// as the `postgres` OS user when the caller is root. TCP logins use
// scram-sha-256 passwords; the harness itself talks to the cluster as the
// superuser over a Unix socket in the cluster's own directory. The server
// runs with durability off (fsync and the like) and allows replication
// slots and replication connections. A cluster is stopped immediately when
// its owner goes away, and also when the process that started it dies.
//
// Start a cluster from a thread that lives as long as the cluster: the
// server is told to stop when that thread's process image goes away.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/handles.h"
#include "testsupport/process.h"

namespace testsupport {

struct PgClusterOptions {
  std::filesystem::path binDir = "/usr/lib/postgresql/15/bin";  // initdb and postgres live here
  std::string superuserPassword = "super pw 'with' \"quotes\" \\ and =";
  std::vector<std::string> settings;  // extra postgresql.conf lines, e.g. "listen_addresses = '127.0.0.2'"
  int port = 0;  // the port to listen on; 0: a free one
};

// An open client connection, closed when the owner goes away.
class PgSession {
 public:
  explicit PgSession(PgConnPtr conn) : conn_(std::move(conn)) {}
  // The server process id serving this session.
  int BackendPid() const;
  // Sends sql without waiting for its result: the session stays busy in
  // it (as one running "SELECT pg_sleep(86400)" does) until it ends.
  void SendQuery(const std::string& sql);

 private:
  PgConnPtr conn_;
};

// The bin directory of the PostgreSQL build of major that scripts/testenv
// keeps in its cache (BuildCacheDir()), or nullopt when that build is not
// installed there.
std::optional<std::filesystem::path> PgBuildBinDir(int major);

// A pg_receivewal process (Debian's client programs) streaming from a slot;
// killed and waited for when the owner goes away.
class WalReceiver {
 public:
  WalReceiver(ChildProcess child, std::unique_ptr<TempDir> dir) : child_(std::move(child)), dir_(std::move(dir)) {}
  ~WalReceiver();
  WalReceiver(const WalReceiver&) = delete;
  WalReceiver& operator=(const WalReceiver&) = delete;

 private:
  ChildProcess child_;
  std::unique_ptr<TempDir> dir_;  // after child_: the process ends before its folder goes
};

class PgCluster {
 public:
  // Starts a cluster; throws std::runtime_error, with the end of the
  // server's log, when it cannot.
  static std::unique_ptr<PgCluster> Start(const PgClusterOptions& options = {});
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  // The postmaster's process id while it runs, else -1.
  pid_t ServerPid() const { return server_.Pid(); }
  // The TCP address the server listens on.
  std::string Host() const { return "127.0.0.1"; }
  // The directory of its Unix socket, where the superuser logs in without
  // a password.
  std::filesystem::path SocketDir() const { return dir_->Path(); }
  std::string Superuser() const { return "postgres"; }
  const std::string& SuperuserPassword() const { return password_; }
  // The server's own log (its standard error), appended to while it runs.
  std::filesystem::path LogFile() const { return dir_->Path() / "server.log"; }
  // A key=value connection string for user over TCP with a password
  // (the superuser's by default), values quoted as libpq reads them.
  std::string Dsn(const std::string& db = "postgres") const;
  std::string Dsn(const std::string& db, const std::string& user, const std::string& password) const;

  // Runs SQL (several statements allowed, outside CREATE/DROP DATABASE) as
  // the superuser on db; throws std::runtime_error with the server's text.
  void Exec(const std::string& sql, const std::string& db = "postgres") const;
  // The first column of every row of a query, NULL as "<null>".
  std::vector<std::string> Query(const std::string& sql, const std::string& db = "postgres") const;
  // The first row's first column of a query.
  std::string QueryOne(const std::string& sql, const std::string& db = "postgres") const;

  // A superuser session on db, kept open until the result goes away.
  std::unique_ptr<PgSession> OpenSession(const std::string& db = "postgres") const;
  // A superuser session on "postgres" in a transaction that holds a lock
  // on each database of dbs (plain names), as a COMMENT ON DATABASE takes
  // it: a DROP DATABASE of one of them waits until the session goes, or
  // its statement is cancelled.
  std::unique_ptr<PgSession> LockDatabases(const std::vector<std::string>& dbs) const;
  // A superuser session on db that has run "BEGIN; " + sql and stays in
  // that open transaction, holding what sql took (a lock, a snapshot),
  // until the result goes away; throws std::runtime_error, as Exec, when
  // sql fails.
  std::unique_ptr<PgSession> OpenTransaction(const std::string& sql, const std::string& db = "postgres") const;
  // The statements waiting now for such a lock on a database.
  int DatabaseLockWaits() const;

  // A superuser replication connection streaming from the physical slot
  // slotName (which must exist): the slot stays active until the result
  // goes away. Returns once the server shows the slot as active.
  std::unique_ptr<PgSession> HoldSlot(const std::string& slotName) const;
  // A superuser replication connection to db decoding from the logical
  // slot slotName (which must exist in db and use test_decoding), as a
  // logical replication client holds it: the slot stays active until the
  // result goes away. Returns once the server shows the slot as active.
  std::unique_ptr<PgSession> HoldLogicalSlot(const std::string& slotName, const std::string& db) const;
  // Runs pg_receivewal as the superuser on the physical slot slotName
  // (which must exist), as a backup client holds it; returns once the
  // server shows the slot as active. Debian's pg_receivewal streams from
  // servers up to its own major (15) only.
  std::unique_ptr<WalReceiver> ReceiveWal(const std::string& slotName) const;

  // Everything the server has written to its log so far.
  std::string ServerLog() const;

  // Stops the server at once (immediate shutdown) and waits for it. Later
  // calls do nothing.
  void Stop();
  // Stops the server (a fast shutdown: its sessions end, what they
  // committed stays) and starts it again on the same data and port: a new
  // postmaster start time, the same system identifier. Call it
  // from a thread that lives as long as the cluster, as Start. Throws
  // std::runtime_error, with the end of the server's log, when it cannot.
  void Restart();

 private:
  PgCluster() = default;
  bool launch(const std::filesystem::path& binDir, int port);
  std::string socketConninfo(const std::string& db) const;
  void waitUntilSlotActive(const std::string& slotName) const;

  std::unique_ptr<TempDir> dir_;
  std::filesystem::path binDir_;
  std::string password_;
  int port_ = 0;
  ChildProcess server_;
};

}  // namespace testsupport
