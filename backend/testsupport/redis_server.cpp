#include "testsupport/redis_server.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testsupport/build_cache.h"
#include "testsupport/process.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Nested arrays are flattened by the recursion: an array of "a", nil and 3 gives the lines a,
// (nil) and 3. Strings and statuses take the default case, with their length, so embedded zero
// bytes survive.
std::string replyText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_ERROR: return "(error) " + std::string(r->str, r->len);
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) out += (i ? "\n" : "") + replyText(r->element[i]);
      return out;
    }
    default: return std::string(r->str, r->len);
  }
}

// The executable name in a PATH directory, or nullopt.
std::optional<fs::path> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (size_t from = 0; from <= dirs.size();) {
    size_t to = std::min(dirs.find(':', from), dirs.size());
    fs::path candidate = fs::path(dirs.substr(from, to - from)) / name;
    if (candidate.is_absolute() && access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return std::nullopt;
}

// Holds pointers into args without copying, so args must outlive it and stay unchanged. The
// separate lengths let arguments contain spaces or zero bytes.
struct ArgvOf {
  explicit ArgvOf(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
  }
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
};

// The program's name, version and path, "valkey-server 8.0.1 (/usr/bin/valkey-server)".
std::string cacheServerLine(const fs::path& program) {
  RunOptions options;
  options.argv = {program.string(), "--version"};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  const std::string out = Run(options).out;
  // "Valkey server v=8.0.1 sha=..." or "Redis server v=7.0.15 sha=...".
  const size_t at = out.find(" v=");
  const std::string version = at == std::string::npos ? "?" : out.substr(at + 3, out.find(' ', at + 3) - at - 3);
  return program.filename().string() + " " + version + " (" + program.string() + ")";
}

}  // namespace

fs::path CacheServerProgram() {
  if (auto valkey = onPath("valkey-server")) return *valkey;
  // The stamp is written last: without it the build is unfinished.
  fs::path built = BuildCacheDir() / "valkey-8.0.1";
  if (fs::exists(built / "stamp") && access((built / "bin" / "valkey-server").c_str(), X_OK) == 0) {
    return built / "bin" / "valkey-server";
  }
  if (auto redis = onPath("redis-server")) return *redis;
  throw std::runtime_error("neither valkey-server nor redis-server is installed");
}

RedisServer::RedisServer(RedisServerOptions options) {
  try {
    start(options);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the server has to be stopped here,
    // before the members and the directory go.
    Stop();
    throw;
  }
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::start(const RedisServerOptions& options) {
  if (options.program.empty()) {
    program_ = CacheServerProgram();
    // Once per test process, so that its output names the server behind
    // every fixture without repeating it for each.
    static std::once_flag said;
    std::call_once(said, [this] { std::fprintf(stderr, "cache server: %s\n", cacheServerLine(program_).c_str()); });
  } else {
    program_ = options.program;
  }
  port_ = FreePort();
  std::ostringstream conf;
  conf << "bind 127.0.0.1\nport " << port_ << "\ndir " << dir_.Path().string() << "\nsave \"\"\nappendonly no\n"
       << "daemonize no\nlogfile " << (dir_.Path() / "redis.log").string() << "\n";
  if (options.debugCommand) conf << "enable-debug-command local\n";
  if (!options.requirePass.empty()) conf << "requirepass " << options.requirePass << "\n";
  for (const auto& user : options.aclUsers) conf << "user " << user << "\n";
  for (const auto& [name, newName] : options.renamedCommands) {
    conf << "rename-command " << name << " \"" << newName << "\"\n";
  }
  if (!options.tlsCert.empty() && !options.tlsKey.empty() && !options.tlsCa.empty()) {
    do tlsPort_ = FreePort(); while (tlsPort_ == port_);
    conf << "tls-port " << tlsPort_ << "\ntls-cert-file " << options.tlsCert.string() << "\ntls-key-file "
         << options.tlsKey.string() << "\ntls-ca-cert-file " << options.tlsCa.string() << "\ntls-auth-clients no\n";
  }
  fs::path confPath = dir_.Path() / "redis.conf";
  WriteFile(confPath, conf.str(), 0600);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The server must not outlive a test process that crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp(program_.c_str(), program_.filename().c_str(), confPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  server_ = ChildProcess(pid);
  waitReady(options.requirePass);
}

void RedisServer::waitReady(const std::string& requirePass) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (server_.TryWait()) {
      throw std::runtime_error(program_.string() + " exited at start:\n" + logText());
    }
    timeval tv{0, 200000};
    RedisContextPtr c(redisConnectWithTimeout("127.0.0.1", port_, tv));
    if (c != nullptr && c->err == 0) {
      admin_ = std::move(c);
      if (!requirePass.empty()) {
        std::string reply = Command({"AUTH", requirePass});
        if (reply != "OK") throw std::runtime_error("admin AUTH failed: " + reply);
      }
      if (Command({"PING"}) == "PONG") return;
    }
    admin_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(program_.string() + " did not answer:\n" + logText());
}

std::string RedisServer::logText() const {
  // If the log does not exist yet, the result is an empty string.
  std::ifstream f(dir_.Path() / "redis.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string RedisServer::Command(const std::vector<std::string>& args) {
  if (admin_ == nullptr) throw std::runtime_error("the cache server is not running");
  ArgvOf a(args);
  RedisReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(admin_.get(), static_cast<int>(args.size()), a.argv.data(), a.lengths.data())));
  if (reply == nullptr) throw std::runtime_error(std::string("admin connection failed: ") + admin_->errstr);
  return replyText(reply.get());
}

void RedisServer::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  if (admin_ == nullptr) throw std::runtime_error("the cache server is not running");
  // In slices, so that neither side buffers everything at once.
  constexpr size_t kSlice = 1000;
  for (size_t from = 0; from < commands.size(); from += kSlice) {
    size_t to = std::min(commands.size(), from + kSlice);
    for (size_t i = from; i < to; ++i) {
      ArgvOf a(commands[i]);
      if (redisAppendCommandArgv(admin_.get(), static_cast<int>(commands[i].size()), a.argv.data(),
                                 a.lengths.data()) != REDIS_OK) {
        throw std::runtime_error(std::string("pipeline: ") + admin_->errstr);
      }
    }
    for (size_t i = from; i < to; ++i) {
      void* raw = nullptr;
      if (redisGetReply(admin_.get(), &raw) != REDIS_OK) {
        throw std::runtime_error(std::string("pipeline: ") + admin_->errstr);
      }
      RedisReplyPtr reply(static_cast<redisReply*>(raw));
      if (reply->type == REDIS_REPLY_ERROR) throw std::runtime_error("pipeline: " + replyText(reply.get()));
    }
  }
}

void RedisServer::Stop() {
  // Closed first, so a later Command finds no connection and throws its own message.
  admin_.reset();
  server_.Stop(SIGTERM, std::chrono::seconds(10));
}

}  // namespace testsupport
