#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/platform/net/port.h"
#include "internal/platform/valkey/stream.h"

namespace platform::valkey {

Error TimeoutError() { return Error("i/o timeout", ErrorKind::Timeout); }

Socket::Socket(UniqueFd owned)
    : fd_(std::move(owned)),
      // shutdown is safe from any thread, and the descriptor stays open
      // while the registration lives.
      cut_(std::make_unique<process::CancelOnInterrupt>([fd = fd_.Get()] { ::shutdown(fd, SHUT_RDWR); })) {}

Result<> WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    // Round up so that a wait never ends a little before the deadline; a
    // passed deadline still looks once, so that what is there is never lost.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
    if (n > 0) return {};  // readiness, or an error that the next call reports
    if (n < 0 && errno != EINTR) return Fail(SystemError("poll", errno));
    if (n == 0 && left == 0) return Fail(TimeoutError());
  }
}

Result<std::pair<std::string, std::string>> SplitAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view port = address.substr(colon + 1);
  if (auto r = net::CheckPort(port); !r) return Fail(r.error());
  return std::pair{std::string(host), std::string(port)};
}

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

Result<Socket> connectOne(const addrinfo& ai, Deadline deadline) {
  UniqueFd made(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (made.Get() < 0) return Fail(SystemError("socket", errno));
  Socket fd(std::move(made));
  // Checked once the socket is registered, so that no interrupt is missed:
  // one that came before would never cut it.
  if (process::Interrupted()) return Fail(process::InterruptedError());
  if (::connect(fd.Get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Fail(SystemError("connect", errno));
    if (auto r = WaitReady(fd.Get(), POLLOUT, deadline); !r) return Fail(r.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(SystemError("connect", err));
  }
  // Each command is one small write answered by the server: never hold it back.
  int one = 1;
  if (::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return Fail(SystemError("set TCP_NODELAY", errno));
  }
  return fd;
}

}  // namespace

Result<Socket> DialTcp(std::string_view address, Deadline deadline) {
  std::string context = "dial " + std::string(address);
  auto hostPort = SplitAddress(address);
  if (!hostPort) return Wrapf(context, hostPort.error());
  const auto& [host, port] = *hostPort;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Wrapf(context, Error("lookup " + host + ": " + gai_strerror(rc)));
  std::unique_ptr<addrinfo, AddrInfoFree> owner(found);

  // Like the resolver's order of preference, the first failure explains best
  // why the host could not be reached.
  std::optional<Error> first;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(*ai, deadline);
    if (fd) return fd;
    if (!first) first = fd.error();
    if (fd.error().Is(ErrorKind::Timeout)) break;
  }
  if (!first) first = Error("no address found");
  return Wrapf(context, *first);
}

namespace {

// A blocking socket whose receive waits are bounded by SO_RCVTIMEO: a
// reply costs one send and one recv, with no poll in between.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(Socket fd) : fd_(std::move(fd)) {}

  Result<> WriteAll(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
      ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(size_t(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto r = WaitReady(fd_.Get(), POLLOUT, deadline); !r) return r;
      } else if (n < 0 && errno != EINTR) {
        return Fail(ErrnoError(errno));
      }
    }
    return {};
  }

  Result<size_t> ReadSome(char* buf, size_t size, Deadline deadline) override {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
      // A passed deadline still looks once, so that what is there is never lost.
      int flags = left.count() > 0 ? 0 : MSG_DONTWAIT;
      if (flags == 0) {
        if (auto r = boundWait(left); !r) return Fail(r.error());
      }
      ssize_t n = ::recv(fd_.Get(), buf, size, flags);
      if (n > 0) return size_t(n);
      if (n == 0) return Fail("connection closed by server", ErrorKind::Closed);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (flags != 0) return Fail(TimeoutError());
      } else if (errno != EINTR) {
        return Fail(ErrnoError(errno));
      }
    }
  }

 private:
  // Keeps the receive time-out within left, so that no wait passes the
  // deadline, and not far below it (at least a second when so much is left),
  // so that a long wait does not wake often. Set a little short of a long
  // limit, it stays valid for the next command with the same limit:
  // commands with limits of 10 and 30 seconds in turn set it once.
  Result<> boundWait(std::chrono::microseconds left) {
    constexpr std::chrono::seconds kLong{1};
    auto shortest = std::min<std::chrono::microseconds>(left, kLong);
    if (receiveTimeout_ >= shortest && receiveTimeout_ <= left) return {};
    auto value = left > kLong ? std::chrono::floor<std::chrono::milliseconds>(left * 99 / 100) : left;
    timeval tv{static_cast<time_t>(value.count() / 1000000), static_cast<suseconds_t>(value.count() % 1000000)};
    if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return Fail(SystemError("set SO_RCVTIMEO", errno));
    }
    receiveTimeout_ = value;
    return {};
  }

  Socket fd_;
  std::chrono::microseconds receiveTimeout_{0};  // 0: never set, that is no limit
};

}  // namespace

Result<std::unique_ptr<Stream>> NewTcpStream(Socket fd) {
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(SystemError("fcntl", errno));
  return std::make_unique<TcpStream>(std::move(fd));
}

}  // namespace platform::valkey
