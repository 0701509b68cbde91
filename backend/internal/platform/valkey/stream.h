#pragma once

// The byte streams under the client: a TCP socket and TLS over it. Internal
// to the valkey package.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/errors/error.h"
#include "internal/platform/fs/fd.h"
#include "internal/platform/process/signals.h"
#include "internal/platform/valkey/valkey.h"

namespace platform::valkey {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

using UniqueFd = platform::fs::UniqueFd;

// A socket that an interrupt cuts short: while it lives, an interrupt still
// pending process::kCancelDelay after it came shuts it down both ways, as a
// statement is cancelled then, so that a wait on it ends at once and every
// later call on it fails. Moving keeps the registration; it ends before the
// descriptor is closed.
class Socket {
 public:
  explicit Socket(UniqueFd fd);
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) = delete;  // would close the old descriptor while it is still registered

  int Get() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
  std::unique_ptr<platform::process::CancelOnInterrupt> cut_;
};

// A connected byte stream. Every call ends by the deadline, however the
// stream waits (NewTcpStream's blocks under a receive time-out).
class Stream {
 public:
  virtual ~Stream() = default;
  // Writes all of data. Fails with kind Timeout at the deadline, Closed when
  // the peer went away.
  virtual Result<> WriteAll(std::string_view data, Deadline deadline) = 0;
  // Reads at least one byte into buf. Fails with kind Timeout at the
  // deadline, Closed at the end of the stream.
  virtual Result<size_t> ReadSome(char* buf, size_t size, Deadline deadline) = 0;
};

// The host and port of "host:port", split at the last ":"; brackets around
// an IPv6 host are removed. Fails with "missing port in address", or with
// "invalid port <quoted port>" unless the port is decimal digits only with a
// value from 1 to 65535.
Result<std::pair<std::string, std::string>> SplitAddress(std::string_view address);

// Connects to each resolved address of host:port in turn until one accepts,
// by the deadline. The socket is non-blocking with TCP_NODELAY set. Errors
// read "dial <address>: <cause>"; after an interrupt the cause is
// "interrupted" and nothing is dialled.
Result<Socket> DialTcp(std::string_view address, Deadline deadline);

// A stream over a plain TCP socket, which it makes blocking: reads wait in
// the kernel under a receive time-out.
Result<std::unique_ptr<Stream>> NewTcpStream(Socket socket);

// Performs a TLS 1.2+ handshake over fd, verifying the server's certificate
// against tls.serverName with the default trust store, by the deadline.
// Errors read "tls handshake with <address>: <cause>"; when the deadline
// passes before the server sent a byte, the cause is "no answer from the
// server, which may not speak TLS (<tls.enabledBy>): i/o timeout".
Result<std::unique_ptr<Stream>> StartTls(Socket socket, const TlsOptions& tls, std::string_view address,
                                         Deadline deadline);

// Waits until fd is ready for events (POLLIN or POLLOUT), by the deadline.
// Fails with "i/o timeout" of kind Timeout.
Result<> WaitReady(int fd, short events, Deadline deadline);

// The "i/o timeout" error.
Error TimeoutError();

}  // namespace platform::valkey
