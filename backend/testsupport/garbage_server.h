#pragma once

// Test support: a loopback TCP server that speaks no protocol at all. It
// accepts every connection and answers with fixed bytes, or never answers,
// for the clients that must give up cleanly on a peer that is not the server
// they expect.

#include <atomic>
#include <string>
#include <thread>

#include "testsupport/loopback_socket.h"

namespace testsupport {

// Listens on 127.0.0.1 and serves any number of connections on one thread.
// Each connection gets `reply` once right after it is accepted and again
// after every read of the client's bytes; an empty reply means the server
// reads and drops what it is sent and never writes a byte. A connection is
// closed when its client hangs up, or when the server goes away.
class GarbageServer {
 public:
  explicit GarbageServer(std::string reply);
  // Closes every connection and joins the thread.
  ~GarbageServer();
  GarbageServer(const GarbageServer&) = delete;
  GarbageServer& operator=(const GarbageServer&) = delete;

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  // The number of connections accepted so far.
  int Connections() const { return connections_; }

 private:
  void serve();

  std::string reply_;
  int port_ = 0;  // before listen_, which sets it
  UniqueFd listen_;
  StopSignal stop_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testsupport
