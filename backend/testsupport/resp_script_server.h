#pragma once

// Test support: a scripted server speaking the Redis request format, for the
// replies a real server will not give on demand.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/loopback_socket.h"

namespace testsupport {

// Listens on 127.0.0.1 and serves one connection at a time on a thread of
// its own. Every command received is recorded as one line, its arguments
// joined by blanks ("SCAN 0 MATCH * COUNT 100"); the n-th command of the
// whole run gets the n-th scripted reply, given as raw protocol text
// (":1\r\n"). Some replies are special: kHold never answers (the command
// waits until the client gives up), kHangUp closes the connection instead of
// answering, Endless(...) sends a reply that never ends, Repeated(...) a long
// reply that the script holds in a few bytes. Commands beyond the script get
// "-ERR unscripted command".
class RespScriptServer {
 public:
  static inline const std::string kHold = "<hold>";
  static inline const std::string kHangUp = "<hang up>";

  // A reply that starts with head and then repeats tail for ever, one copy
  // every pause (at once again with a pause of 0), until the client hangs
  // up; nothing is answered on the connection after it.
  static std::string Endless(const std::string& head, const std::string& tail, std::chrono::milliseconds pause);

  // A reply of head and then times copies of tail, sent as fast as the
  // client reads; serving goes on after it, unless the client hangs up first.
  static std::string Repeated(const std::string& head, const std::string& tail, size_t times);

  explicit RespScriptServer(std::vector<std::string> replies);
  ~RespScriptServer();
  RespScriptServer(const RespScriptServer&) = delete;
  RespScriptServer& operator=(const RespScriptServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops serving and returns every command received, in order. Call it
  // after the client has closed its connection: the open connection is
  // read to its end first (for at most a few seconds), so nothing sent is
  // missed.
  std::vector<std::string> Finish();
  // How many connections were accepted; valid after Finish().
  int Connections() const { return connections_; }

 private:
  void serve();
  void serveConnection(int fd);
  std::string nextReply(const std::string& command);
  void stream(int fd, const std::string& endless);
  bool sendRepeated(int fd, const std::string& repeated);

  std::vector<std::string> replies_;
  std::vector<std::string> commands_;
  std::mutex mutex_;
  UniqueFd listen_;
  StopSignal stop_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testsupport
