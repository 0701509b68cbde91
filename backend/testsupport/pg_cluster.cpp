#include "testsupport/pg_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/platform/postgres/postgres.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bump when the template's settings change, so stale templates are not reused.
constexpr const char* kTemplateFormat = "v1";

struct ServerUser {
  bool drop = false;  // we are root and must run the server as postgres
  uid_t uid = 0;
  gid_t gid = 0;
};

ServerUser serverUser() {
  ServerUser u;
  if (geteuid() != 0) return u;
  // getpwnam_r: clusters start from several threads at once.
  passwd entry{};
  passwd* pw = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r("postgres", &entry, buffer.data(), buffer.size(), &pw) != 0) pw = nullptr;
  if (pw == nullptr) throw std::runtime_error("running as root, but there is no postgres OS user to run the server");
  u.drop = true;
  u.uid = pw->pw_uid;
  u.gid = pw->pw_gid;
  return u;
}

void chownTree(const fs::path& root, const ServerUser& u) {
  if (!u.drop) return;
  // The iterator below does not yield the root itself, so it is changed first. lchown changes a
  // symbolic link and not what it points to.
  if (lchown(root.c_str(), u.uid, u.gid) != 0) throw std::runtime_error("chown " + root.string() + " failed");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (lchown(entry.path().c_str(), u.uid, u.gid) != 0) {
      throw std::runtime_error("chown " + entry.path().string() + " failed");
    }
  }
}

std::string readTail(const fs::path& path, size_t maxBytes = 4000) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // A file of 5000 bytes gives its last 4000 by default; ServerLog passes npos, which no size
  // exceeds, and gets the whole text.
  return s.size() > maxBytes ? s.substr(s.size() - maxBytes) : s;
}

void appendFile(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A value written the way libpq's key=value reader takes it back.
std::string conninfoValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

const char* kHba =
    "local all all trust\n"
    "local replication all trust\n"
    "host all all 127.0.0.1/32 scram-sha-256\n"
    "host replication all 127.0.0.1/32 scram-sha-256\n";

// The server takes the last value given for a setting, so these win over initdb's, and what Start
// appends later wins over these. Flushing is off because the data is thrown away. The logical WAL
// level serves both physical and logical slots, and a wal_sender_timeout of 0 keeps replication
// sessions alive that never answer the server.
const char* kSettings =
    "\n# test cluster settings\n"
    "listen_addresses = '127.0.0.1'\n"
    "fsync = off\n"
    "synchronous_commit = off\n"
    "full_page_writes = off\n"
    "wal_level = logical\n"
    "max_wal_senders = 10\n"
    "max_replication_slots = 10\n"
    "wal_sender_timeout = 0\n"
    "max_connections = 40\n"
    "shared_buffers = 16MB\n"
    "autovacuum = off\n"
    "unix_socket_permissions = 0700\n"
    "password_encryption = scram-sha-256\n"
    "logging_collector = off\n";

void initTemplate(const fs::path& binDir, const fs::path& target, const ServerUser& u) {
  TempDir work;
  // Under root initdb runs as the postgres user, which must be able to create the data folder in
  // here.
  chownTree(work.Path(), u);
  fs::path data = work.Path() / "data";
  RunOptions run;
  // WAL segments of 1 MiB instead of the usual 16 keep the template, and so each cluster's copy of
  // it, small.
  run.argv = {(binDir / "initdb").string(), "-D", data.string(), "-U", "postgres", "-A", "trust", "-E", "UTF8",
              "--locale=C", "--no-sync", "--wal-segsize=1"};
  run.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  run.cwd = work.Path();
  if (u.drop) run.uid = u.uid;
  run.timeout = 120s;
  RunResult r = Run(run);
  if (r.exitCode != 0) throw std::runtime_error("initdb failed: " + r.out + r.err);
  WriteFile(data / "pg_hba.conf", kHba, 0600);
  appendFile(data / "postgresql.conf", kSettings);
  fs::path staging = target.string() + ".staging";
  // A run that died midway may have left a staging folder. The copy may cross file systems, where
  // a rename would fail; the last rename stays within one folder, so target appears complete or
  // not at all. templateDir relies on that when it takes PG_VERSION as proof of a finished
  // template.
  fs::remove_all(staging);
  fs::copy(data, staging, fs::copy_options::recursive);
  fs::rename(staging, target);
}

// The initdb template of binDir, made by the first process that asks for
// it; the others wait on a lock and reuse it.
fs::path templateDir(const fs::path& binDir) {
  std::string key;
  // Turns the path into one file name: /opt/pg-15/bin becomes _opt_pg_15_bin, and the folder is
  // then _opt_pg_15_bin-v1.
  for (char c : fs::absolute(binDir).lexically_normal().string()) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  fs::path root = fs::path(CLEANUP_BINARY_DIR) / "pg-templates";
  fs::create_directories(root);
  fs::path dir = root / (key + "-" + kTemplateFormat);
  // The lock goes with the descriptor, on every way out.
  UniqueFd lock(open((dir.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.Valid() || flock(lock.Get(), LOCK_EX) != 0) throw std::runtime_error("cannot lock " + dir.string());
  // Checked only with the lock held, so a process that had to wait finds the template the one
  // before it made.
  if (!fs::exists(dir / "PG_VERSION")) initTemplate(binDir, dir, serverUser());
  return dir;
}

PgConnPtr connectOrThrow(const std::string& conninfo) {
  PgConnPtr conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("connect to test cluster: " + std::string(PQerrorMessage(conn.get())));
  }
  // libpq would otherwise print the server's notices to stderr, among the test output.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// Runs sql (several statements allowed) on conn; throws
// std::runtime_error with sql and the server's text when it fails.
void execOrThrow(PGconn* conn, const std::string& sql) {
  platform::postgres::ResultPtr res(PQexec(conn, sql.c_str()));
  ExecStatusType status = PQresultStatus(res.get());
  std::string err = PQresultErrorMessage(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + err);
}

struct FreeMem {
  void operator()(char* p) const { PQfreemem(p); }
};

}  // namespace

int PgSession::BackendPid() const { return PQbackendPID(conn_.get()); }

// Returns without waiting for the result, so a test can go on while its statement runs or is
// blocked.
void PgSession::SendQuery(const std::string& sql) {
  if (PQsendQuery(conn_.get(), sql.c_str()) != 1) {
    throw std::runtime_error("send query: " + std::string(PQerrorMessage(conn_.get())));
  }
}

std::unique_ptr<PgCluster> PgCluster::Start(const PgClusterOptions& options) {
  fs::path tmpl = templateDir(options.binDir);
  std::unique_ptr<PgCluster> c(new PgCluster());
  c->password_ = options.superuserPassword;
  c->binDir_ = options.binDir;
  c->dir_ = std::make_unique<TempDir>();
  fs::path data = c->dir_->Path() / "data";
  fs::copy(tmpl, data, fs::copy_options::recursive);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  std::string settings = "unix_socket_directories = '" + c->dir_->Path().string() + "'\n";
  for (const std::string& s : options.settings) settings += s + "\n";
  appendFile(data / "postgresql.conf", settings);
  chownTree(c->dir_->Path(), serverUser());
  // The port was free a moment ago; another test may take it first, and
  // then the server exits at once and we try the next one. A port asked
  // for is tried once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (c->launch(options.binDir, options.port != 0 ? options.port : FreePort()) || options.port != 0) break;
  }
  if (!c->server_.Held()) throw std::runtime_error("test cluster did not start:\n" + readTail(c->dir_->Path() / "server.log"));
  PgConnPtr conn = connectOrThrow(c->socketConninfo("postgres"));
  std::unique_ptr<char, FreeMem> literal(PQescapeLiteral(conn.get(), c->password_.c_str(), c->password_.size()));
  if (literal == nullptr) throw std::runtime_error("cannot quote the superuser password of the test cluster");
  platform::postgres::ResultPtr res(
      PQexec(conn.get(), ("ALTER ROLE postgres PASSWORD " + std::string(literal.get())).c_str()));
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) throw std::runtime_error("cannot set the superuser password of the test cluster");
  return c;
}

// True once the server accepts connections, with the process handed to server_; false when it
// exited first. Still not ready after 60 seconds, it is killed and this throws with the end of its
// log.
bool PgCluster::launch(const fs::path& binDir, int port) {
  ServerUser u = serverUser();
  fs::path log = dir_->Path() / "server.log";
  std::string server = (binDir / "postgres").string();
  std::string data = (dir_->Path() / "data").string();
  std::string portArg = "port=" + std::to_string(port);
  // Taken before the fork, so that the child can tell whether its parent is still the same.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The uid goes last: once root is given up, the group calls would fail. The log is opened
    // before this, while the process may still write to it.
    if (u.drop && (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0)) _exit(125);
    // Set after the uid change, which clears it: the server gets an
    // immediate-shutdown signal when the test process dies for any reason.
    prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // If the parent died before the prctl call, no death signal will come; the child has a new
    // parent by then and gives up here.
    if (getppid() != parent) _exit(124);
    char* const env[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    execle(server.c_str(), server.c_str(), "-D", data.c_str(), "-c", portArg.c_str(), static_cast<char*>(nullptr), env);
    _exit(127);
  }
  // From here the child has an owner, so each way out that does not hand it to server_ kills and
  // reaps it.
  ChildProcess child(pid);
  // socketConninfo reads port_, so it must be set before the ping string is built.
  port_ = port;
  std::string ping = socketConninfo("postgres");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.TryWait()) return false;  // it gave up, most likely on the port
    // A server that is still starting up answers with another status, and the loop goes on.
    if (PQping(ping.c_str()) == PQPING_OK) {
      server_ = std::move(child);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  child.Kill();
  throw std::runtime_error("test cluster did not become ready:\n" + readTail(log));
}

PgCluster::~PgCluster() { Stop(); }

// SIGQUIT asks for an immediate shutdown without a checkpoint, which is enough for data nobody
// reads again.
void PgCluster::Stop() { server_.Stop(SIGQUIT, 10s); }

void PgCluster::Restart() {
  // A fast shutdown, which ends the sessions and writes out what
  // synchronous_commit = off still held back; an immediate one loses it.
  server_.Stop(SIGINT, 30s);
  if (!launch(binDir_, port_)) {
    throw std::runtime_error("test cluster did not start again:\n" + readTail(dir_->Path() / "server.log"));
  }
}

std::string PgCluster::socketConninfo(const std::string& db) const {
  // A host that begins with a slash makes libpq use the Unix socket in that folder; the port is
  // part of the socket's file name.
  return "host=" + conninfoValue(dir_->Path().string()) + " port=" + std::to_string(port_) +
         " user=postgres dbname=" + conninfoValue(db);
}

std::string PgCluster::ServerLog() const { return readTail(dir_->Path() / "server.log", std::string::npos); }

std::string PgCluster::Dsn(const std::string& db) const { return Dsn(db, Superuser(), password_); }

std::string PgCluster::Dsn(const std::string& db, const std::string& user, const std::string& password) const {
  // User, password and database may hold quotes or backslashes: a password a'b\c is written as
  // 'a\'b\\c'.
  return "host=" + Host() + " port=" + std::to_string(port_) + " user=" + conninfoValue(user) +
         " password=" + conninfoValue(password) + " dbname=" + conninfoValue(db) + " sslmode=disable";
}

void PgCluster::Exec(const std::string& sql, const std::string& db) const {
  PgConnPtr conn = connectOrThrow(socketConninfo(db));
  execOrThrow(conn.get(), sql);
}

std::vector<std::string> PgCluster::Query(const std::string& sql, const std::string& db) const {
  PgConnPtr conn = connectOrThrow(socketConninfo(db));
  platform::postgres::ResultPtr owned(PQexec(conn.get(), sql.c_str()));
  const PGresult* res = owned.get();
  std::vector<std::string> rows;
  bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
  std::string err = PQresultErrorMessage(res);
  // Only the first column of each row is kept, and a null is replaced by a marker text.
  for (int i = 0; ok && i < PQntuples(res); ++i) rows.push_back(PQgetisnull(res, i, 0) ? "<null>" : PQgetvalue(res, i, 0));
  if (!ok) throw std::runtime_error(sql + ": " + err);
  return rows;
}

std::string PgCluster::QueryOne(const std::string& sql, const std::string& db) const {
  // Further rows are ignored; a statement that yields none is an error.
  std::vector<std::string> rows = Query(sql, db);
  if (rows.empty()) throw std::runtime_error(sql + ": no row");
  return rows.front();
}

std::unique_ptr<PgSession> PgCluster::OpenSession(const std::string& db) const {
  return std::make_unique<PgSession>(connectOrThrow(socketConninfo(db)));
}

std::unique_ptr<PgSession> PgCluster::OpenTransaction(const std::string& sql, const std::string& db) const {
  PgConnPtr conn = connectOrThrow(socketConninfo(db));
  execOrThrow(conn.get(), "BEGIN; " + sql);
  return std::make_unique<PgSession>(std::move(conn));
}

std::unique_ptr<PgSession> PgCluster::LockDatabases(const std::vector<std::string>& dbs) const {
  std::string sql = "BEGIN;";
  for (const std::string& db : dbs) sql += " COMMENT ON DATABASE \"" + db + "\" IS 'locked';";
  std::unique_ptr<PgSession> session = OpenSession();
  session->SendQuery(sql + " SELECT pg_sleep(86400)");
  return session;
}

int PgCluster::DatabaseLockWaits() const {
  return std::stoi(QueryOne("SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = 'object' "
                            "AND classid = 'pg_database'::regclass"));
}

std::unique_ptr<PgSession> PgCluster::HoldSlot(const std::string& slotName) const {
  PgConnPtr owned = connectOrThrow(socketConninfo("postgres") + " replication=true");
  PGconn* conn = owned.get();
  // The session takes the connection before the first command, so a throw below closes it; conn
  // stays valid as long as the session does.
  auto session = std::make_unique<PgSession>(std::move(owned));
  platform::postgres::ResultPtr res(PQexec(conn, "IDENTIFY_SYSTEM"));
  // Column 2 is the server's current WAL position, so streaming starts there and not at older WAL.
  std::string position = PQresultStatus(res.get()) == PGRES_TUPLES_OK ? PQgetvalue(res.get(), 0, 2) : "";
  if (position.empty()) throw std::runtime_error("IDENTIFY_SYSTEM failed: " + std::string(PQerrorMessage(conn)));
  res.reset(PQexec(conn, ("START_REPLICATION SLOT \"" + slotName + "\" PHYSICAL " + position).c_str()));
  // This status means that streaming has begun. The connection stays in it, and the slot stays in
  // use, until the session is closed.
  bool streaming = PQresultStatus(res.get()) == PGRES_COPY_BOTH;
  res.reset();
  if (!streaming) throw std::runtime_error("START_REPLICATION failed: " + std::string(PQerrorMessage(conn)));
  waitUntilSlotActive(slotName);
  return session;
}

std::unique_ptr<PgSession> PgCluster::HoldLogicalSlot(const std::string& slotName, const std::string& db) const {
  // Logical decoding needs a connection bound to one database, which replication=database gives;
  // HoldSlot's replication=true does not.
  PgConnPtr owned = connectOrThrow(socketConninfo(db) + " replication=database");
  PGconn* conn = owned.get();
  auto session = std::make_unique<PgSession>(std::move(owned));
  // With 0/0 the server starts from the position the slot has already confirmed.
  platform::postgres::ResultPtr res(PQexec(conn, ("START_REPLICATION SLOT \"" + slotName + "\" LOGICAL 0/0").c_str()));
  bool streaming = PQresultStatus(res.get()) == PGRES_COPY_BOTH;
  res.reset();
  if (!streaming) throw std::runtime_error("START_REPLICATION failed: " + std::string(PQerrorMessage(conn)));
  waitUntilSlotActive(slotName);
  return session;
}

void PgCluster::waitUntilSlotActive(const std::string& slotName) const {
  std::string literal = "'";
  // Quotes are doubled for SQL: a'b becomes 'a''b'.
  for (char c : slotName) literal += c == '\'' ? std::string("''") : std::string(1, c);
  literal += "'";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // A slot that does not exist yields no row, so QueryOne throws at once; the 30 seconds are for
  // one that exists but is not yet in use.
  while (QueryOne("SELECT active FROM pg_replication_slots WHERE slot_name = " + literal) != "t") {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("slot " + slotName + " never became active");
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace testsupport
