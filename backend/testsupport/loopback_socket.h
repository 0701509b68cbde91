#pragma once

// Test support: the small socket pieces that the loopback servers share.

#include <string_view>

#include "testsupport/handles.h"

namespace testsupport {

// A listening TCP socket on 127.0.0.1 and a free port chosen by the kernel;
// throws std::runtime_error when it cannot listen.
UniqueFd ListenLoopback(int* port);

// A connected TCP socket to 127.0.0.1:port, or an invalid one when the
// connection is refused.
UniqueFd ConnectLoopback(int port);

// A pipe whose read end becomes readable once Raise is called: the stop
// signal of a server thread, seen by poll beside its sockets.
class StopSignal {
 public:
  StopSignal();
  void Raise();
  int Fd() const { return read_.Get(); }

 private:
  UniqueFd read_, write_;
};

// Sends all of data on fd, waiting while the peer's window is full; false
// when the peer is gone or stop was raised first.
bool SendAll(int fd, std::string_view data, const StopSignal& stop);

}  // namespace testsupport
