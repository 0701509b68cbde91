#pragma once

// Test support: a loopback TCP proxy that forwards both ways between its
// clients and a server, and steps in when a client sends given bytes: it
// can stop the server there, or cut the connection, before those bytes go
// on. The faults of a server that dies in the middle of a session are made
// with it at exactly the point a test names.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/loopback_socket.h"

namespace testsupport {

class TcpProxy;

// What the proxy does when a client's bytes hold a pattern.
struct ProxyTrigger {
  std::string pattern;  // bytes sent by a client, e.g. "DROP DATABASE"; empty: never
  int occurrence = 1;   // act on the n-th time the pattern is seen, counted over all connections
  // Runs on the connection's own thread, once, before the bytes that
  // complete the pattern are forwarded (e.g. stops the server, or points
  // the proxy at a server that came back up).
  std::function<void(TcpProxy& proxy)> action;
  bool cut = false;  // then hang up on the client instead of forwarding those bytes
};

// Listens on 127.0.0.1; each accepted client gets its own connection to
// 127.0.0.1:<upstream> and a thread that relays between the two. When the
// server side ends, the client's side is shut for writing (a clean end of
// stream, never a reset) and the client's remaining bytes are read until it
// hangs up. A client that cannot be connected upstream is hung up on.
class TcpProxy {
 public:
  TcpProxy(int upstreamPort, ProxyTrigger trigger = {});
  // Stops relaying, closes every connection and joins the threads.
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  // Connections accepted later go to this port (a server back up elsewhere,
  // reached at the same address through the proxy).
  void SetUpstream(int port) { upstream_ = port; }
  // The number of client connections accepted so far.
  int Connections() const { return connections_; }
  // Whether the trigger has fired.
  bool Triggered() const { return triggered_; }

 private:
  void acceptLoop();
  void relay(UniqueFd client);
  bool completesTrigger(std::string& tail, std::string_view chunk);
  void hangUp(UniqueFd& client);

  ProxyTrigger trigger_;
  int port_ = 0;  // before listen_, which sets it
  UniqueFd listen_;
  StopSignal stop_;
  std::atomic<int> upstream_;
  std::atomic<int> connections_{0};
  std::atomic<bool> triggered_{false};
  std::mutex mu_;
  int seen_ = 0;                     // occurrences of the pattern so far, under mu_
  std::vector<std::thread> relays_;  // under mu_
  std::thread acceptor_;
};

}  // namespace testsupport
