#include "testsupport/tcp_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

TcpProxy::TcpProxy(int upstreamPort, ProxyTrigger trigger)
    : trigger_(std::move(trigger)), listen_(ListenLoopback(&port_)), upstream_(upstreamPort) {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
  stop_.Raise();
  acceptor_.join();
  // The acceptor has ended, so nobody adds to relays_ any more.
  for (std::thread& t : relays_) t.join();
}

void TcpProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    UniqueFd client(accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.Valid()) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, fd = std::move(client)]() mutable { relay(std::move(fd)); });
  }
}

// Counts the pattern in the client's stream, across chunk boundaries: tail
// keeps the end of the bytes seen before, too short to hold the pattern.
bool TcpProxy::completesTrigger(std::string& tail, std::string_view chunk) {
  const std::string& pattern = trigger_.pattern;
  if (pattern.empty()) return false;
  std::string text = tail + std::string(chunk);
  int found = 0;
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
    if (at + pattern.size() > tail.size()) ++found;
  }
  tail = text.substr(text.size() - std::min(text.size(), pattern.size() - 1));
  std::lock_guard lock(mu_);
  const int before = seen_;
  seen_ += found;
  return before < trigger_.occurrence && seen_ >= trigger_.occurrence;
}

// Ends the client's side the way a server that went away does: end of
// stream, then whatever the client still sends is read and dropped, so
// closing never turns into a reset that would change what the client sees.
void TcpProxy::hangUp(UniqueFd& client) {
  shutdown(client.Get(), SHUT_WR);
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{client.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0 && recv(client.Get(), buf, sizeof buf, 0) <= 0) return;
  }
}

void TcpProxy::relay(UniqueFd client) {
  UniqueFd server = ConnectLoopback(upstream_);
  if (!server.Valid()) return hangUp(client);
  std::string tail;
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {{client.Get(), POLLIN, 0}, {server.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      ssize_t n = recv(client.Get(), buf, sizeof buf, 0);
      if (n <= 0) return;  // the client hung up: closing the server's side ends its session too
      std::string_view chunk(buf, size_t(n));
      if (completesTrigger(tail, chunk)) {
        triggered_ = true;
        if (trigger_.action) trigger_.action(*this);
        if (trigger_.cut) {
          server.Reset();
          return hangUp(client);
        }
      }
      if (!SendAll(server.Get(), chunk, stop_)) return hangUp(client);
    }
    if (fds[1].revents != 0) {
      ssize_t n = recv(server.Get(), buf, sizeof buf, 0);
      if (n <= 0) {
        server.Reset();
        return hangUp(client);
      }
      if (!SendAll(client.Get(), std::string_view(buf, size_t(n)), stop_)) return;
    }
  }
}

}  // namespace testsupport
