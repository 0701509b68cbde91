#pragma once

// Test support: a throwaway Redis-protocol server (valkey-server or
// redis-server) on 127.0.0.1, with an admin connection for seeding and
// inspecting it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/handles.h"
#include "testsupport/process.h"

namespace testsupport {

// The server program the cache servers of the tests run: valkey-server on
// PATH, else the Valkey build in BuildCacheDir() (scripts/lib/valkey.sh
// builds it and chooses the same way), else redis-server on PATH. An
// absolute path; throws std::runtime_error when there is none.
std::filesystem::path CacheServerProgram();

struct RedisServerOptions {
  // The server program, a path or a name on PATH ("redis-server" for a test
  // that runs on Redis itself); empty: CacheServerProgram().
  std::filesystem::path program;
  std::string requirePass;  // password of the default user; empty: none
  // ACL rules, one user each, written after "user ", e.g.
  // "alice on >secret ~* &* +@all -scan".
  std::vector<std::string> aclUsers;
  // All three set: the server also listens with TLS on TlsPort().
  std::filesystem::path tlsCert, tlsKey, tlsCa;
  bool debugCommand = false;  // allow DEBUG (e.g. DEBUG POPULATE) from loopback
  // Commands given another name, {"AUTH", "AUTH-7f3c"}; an empty new name
  // removes the command.
  std::vector<std::pair<std::string, std::string>> renamedCommands;
};

// A server in a temp dir on free loopback ports. The constructor
// returns once the server answers, or throws std::runtime_error with the
// server's log. The server is stopped by Stop() or the destructor, and dies
// with the test process if that ends first.
class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }  // plain TCP
  int TlsPort() const { return tlsPort_; }  // 0 without TLS
  const std::filesystem::path& Program() const { return program_; }  // what runs, as given or chosen
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs one command as the default user over the plain port, on one
  // connection kept for the fixture's life (so SELECT sticks). The reply as
  // text: integers in decimal, strings and statuses as they are, "(nil)",
  // "(error) <text>", array elements one per line.
  std::string Command(const std::vector<std::string>& args);

  // Sends the commands pipelined; throws std::runtime_error on an error reply.
  void Pipeline(const std::vector<std::vector<std::string>>& commands);

  // Stops the server (SIGTERM, then SIGKILL) and waits for it. Idempotent.
  void Stop();

 private:
  void start(const RedisServerOptions& options);
  void waitReady(const std::string& requirePass);
  std::string logText() const;

  TempDir dir_;
  std::filesystem::path program_;
  int port_ = 0;
  int tlsPort_ = 0;
  ChildProcess server_;
  RedisContextPtr admin_;
};

}  // namespace testsupport
