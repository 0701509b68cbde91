#include "testsupport/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// The folder reaper: a shell that reads "+PATH" and "-PATH" lines (a folder
// made, a folder removed) on descriptor 3, a socket whose other end only the
// test process and the children it forked without exec hold, so that the
// end of its input is the end of them all, however they ended. It then
// waits until no process works in a folder left (a server stopping on its
// parent's death, the testenv watchdog bringing its environment down), for
// two minutes at most in all, and removes it. The first shell leaves it
// behind in a session of its own, out of the test process's tree, so that
// what ends the tree (a CTest timeout kills it whole) does not end the
// reaper.
constexpr const char* kReaperScript = R"(
reap() {
  local line dir
  local -A left=()
  while IFS= read -r -u 3 line; do
    if [[ $line == +* ]]; then left[${line:1}]=1; else unset "left[${line:1}]"; fi
  done
  local end=$((SECONDS + 120))
  for dir in "${!left[@]}"; do
    while ((SECONDS < end)); do
      stat -c %N /proc/[0-9]*/cwd 2>/dev/null | grep -qF -e "-> '$dir'" -e "-> '$dir/" || break
      sleep 0.2
    done
    chmod -R u+rwX -- "$dir" 2>/dev/null
    rm -rf -- "$dir" 2>/dev/null
  done
}
reap &
)";

struct FolderReaper {
  UniqueFd socket;  // our end; the reaper reads the other
  std::mutex mutex;  // one line at a time on the stream
};

FolderReaper* startFolderReaper() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair failed");
  UniqueFd ours(ends[0]), theirs(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.Get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>(kReaperScript), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LC_ALL=C"), nullptr};
  pid_t pid = 0;
  int failed = posix_spawn(&pid, "/bin/bash", &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) throw std::runtime_error("cannot start the folder reaper: " + std::string(strerror(failed)));
  // The first shell ends at once, leaving the reaper behind.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return new FolderReaper{std::move(ours), {}};
}

// Tells the reaper of a folder made ('+') or removed ('-'). Process-wide: it
// is the one reaper of every TempDir of the process, started with the
// first, and never destroyed, so that its socket closes only when the
// process itself ends.
void tellFolderReaper(char what, const fs::path& dir) {
  static FolderReaper* const reaper = startFolderReaper();
  const std::string line = what + fs::absolute(dir).string() + "\n";
  std::lock_guard lock(reaper->mutex);
  // Best effort: a folder it was not told of is still removed by ~TempDir.
  (void)send(reaper->socket.Get(), line.data(), line.size(), MSG_NOSIGNAL);
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "cleanup-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  try {
    tellFolderReaper('+', path_);
  } catch (...) {
    rmdir(path_.c_str());  // no destructor runs for it
    throw;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again, whatever modes a test set.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
  // One that stays (a server still writing into it) is left to the reaper.
  if (!fs::exists(path_, ec) && !ec) tellFolderReaper('-', path_);
}

InDirectory::InDirectory(const fs::path& dir, const char* pwd) : saved_(fs::current_path()) {
  if (const char* old = std::getenv("PWD")) savedPwd_ = old;
  // This comes before the PWD change: if it throws, no destructor runs, and the environment is
  // still untouched.
  fs::current_path(dir);
  if (pwd) setenv("PWD", pwd, 1);
  else unsetenv("PWD");
}

InDirectory::~InDirectory() {
  fs::current_path(saved_);
  if (savedPwd_) setenv("PWD", savedPwd_->c_str(), 1);
  else unsetenv("PWD");
}

void WriteFile(const fs::path& path, const std::string& text, unsigned mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  // Set after the stream has closed, so a read-only mode cannot hinder the writing and the umask
  // does not affect the result.
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Reads both pipes until each is closed or deadline passes: false on the
// deadline.
bool readUntilClosed(Pipe& out, Pipe& err, RunResult& result, std::chrono::steady_clock::time_point deadline) {
  UniqueFd* ends[2] = {&out.read, &err.read};
  std::string* sinks[2] = {&result.out, &result.err};
  // Both pipes are watched together; reading one to its end first could leave the child stuck
  // writing to the other once that is full.
  while (ends[0]->Valid() || ends[1]->Valid()) {
    // Worked out afresh each round, so interrupted or partial reads do not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{ends[0]->Get(), POLLIN, 0}, {ends[1]->Get(), POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!ends[i]->Valid() || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(ends[i]->Get(), buf, sizeof buf);
      if (n > 0) sinks[i]->append(buf, size_t(n));
      else ends[i]->Reset();
    }
  }
  return true;
}

}  // namespace

ChildProcess Spawn(const RunOptions& options, Pipe& out, Pipe& err) {
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  if (options.argv0) args[0] = *options.argv0;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out.write.Get(), 1);
    dup2(err.write.Get(), 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.uid) {
      passwd* pw = getpwuid(*options.uid);
      gid_t gid = pw ? pw->pw_gid : *options.uid;
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.uid) != 0) _exit(125);
    }
    if (options.fileSizeLimit) {
      const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
    }
    execve(options.argv[0].c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ChildProcess child(pid);
  out.write.Reset();
  err.write.Reset();
  return child;
}

void ReportKilledAfter(std::chrono::milliseconds waited, const std::string& program) {
  std::cerr << "waited " << std::chrono::duration_cast<std::chrono::seconds>(waited).count() << " s for "
            << std::filesystem::path(program).filename().string() << " to exit; killed it\n";
}

RunResult Run(const RunOptions& options) {
  Pipe out = MakePipe(), err = MakePipe();
  auto start = std::chrono::steady_clock::now();
  ChildProcess child = Spawn(options, out, err);
  RunResult result;
  if (!readUntilClosed(out, err, result, start + options.timeout)) {
    result.timedOut = true;
    ReportKilledAfter(options.timeout, options.argv[0]);
    child.Signal(SIGKILL);
  }
  const int status = child.Wait(&result.peakRssKiB);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b"; a final newline adds no empty line, and empty text gives
  // none.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string WithoutTime(const std::string& line) {
  if (line.rfind("time=\"", 0) != 0) return line;
  size_t close = line.find('"', 6);
  // In time="x" msg=y the closing quote is at 7, so the text from 9 on is returned. A bare
  // time="x" has size 8, less than 9, and comes back whole.
  if (close == std::string::npos || close + 2 > line.size()) return line;
  return line.substr(close + 2);
}

fs::path CommandBinary() { return fs::path(CLEANUP_BINARY_DIR) / "cleanup_test_db"; }

int FreePort() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice. The socket closes on return,
  // so the port is not reserved.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (!fd.Valid() || bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
