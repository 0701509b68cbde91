// The cached server builds and pg_receivewal, beside the cluster harness.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testsupport/build_cache.h"
#include "testsupport/pg_cluster.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReceiveWal = "/usr/lib/postgresql/15/bin/pg_receivewal";

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<fs::path> PgBuildBinDir(int major) {
  fs::path bin = BuildCacheDir() / "pg-builds" / std::to_string(major) / "node_modules" / "pg" / "native" / "bin";
  for (const char* program : {"postgres", "initdb"}) {
    if (access((bin / program).c_str(), X_OK) != 0) return std::nullopt;
  }
  return bin;
}

WalReceiver::~WalReceiver() { child_.Stop(SIGTERM, std::chrono::seconds(10)); }

// Returns only once the server reports the slot as active, so the caller can rely on it being in
// use. The received WAL and the log live in a temporary folder that the returned receiver owns.
std::unique_ptr<WalReceiver> PgCluster::ReceiveWal(const std::string& slotName) const {
  auto dir = std::make_unique<TempDir>();
  const std::string wal = (dir->Path() / "wal").string();
  const std::string log = (dir->Path() / "pg_receivewal.log").string();
  fs::create_directories(wal);
  // Built before the fork, as are the paths, so that the child need not allocate memory before it
  // execs.
  const std::string conninfo = socketConninfo("postgres");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0) _exit(126);
    dup2(out, 1);
    dup2(out, 2);
    // Ties the receiver's life to the thread that forked it: when that ends, the kernel sends
    // SIGTERM.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A fixed environment keeps PG* variables of the test's own environment from changing how the
    // program connects.
    char* const env[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    execle(kReceiveWal, kReceiveWal, "-D", wal.c_str(), "-S", slotName.c_str(), "-d", conninfo.c_str(), "-w",
           static_cast<char*>(nullptr), env);
    _exit(127);
  }
  // Declared outside the try block, so the folder still exists when the handler reads the log; the
  // exception then destroys the receiver, which stops the child.
  auto receiver = std::make_unique<WalReceiver>(ChildProcess(pid), std::move(dir));
  try {
    waitUntilSlotActive(slotName);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what() + std::string(":\n") + readAll(log));
  }
  return receiver;
}

}  // namespace testsupport
