/*
 * One thread polls a stop pipe, the listening socket and the client sockets, and answers whatever
 * arrives with the same fixed bytes. The constructor opens the listener before it starts that
 * thread; the destructor raises the stop signal and then joins. The client sockets belong to the
 * loop, so they close when it returns.
 */
#include "testsupport/garbage_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <vector>

namespace testsupport {

namespace {

// Best effort: bytes that do not fit into the socket's buffer are dropped,
// so a client that never reads cannot stall the server.
void answer(int fd, const std::string& reply) {
  if (!reply.empty()) (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

GarbageServer::GarbageServer(std::string reply) : reply_(std::move(reply)), listen_(ListenLoopback(&port_)) {
  thread_ = std::thread([this] { serve(); });
}

GarbageServer::~GarbageServer() {
  stop_.Raise();
  thread_.join();
}

void GarbageServer::serve() {
  std::vector<UniqueFd> clients;
  char buf[16384];
  for (;;) {
    std::vector<pollfd> fds = {{stop_.Fd(), POLLIN, 0}, {listen_.Get(), POLLIN, 0}};
    // Client i sits at fds[i + 2], behind the stop pipe and the listener, so clients must keep its
    // order until the loop below is done.
    for (const UniqueFd& c : clients) fds.push_back({c.Get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      if (recv(clients[i].Get(), buf, sizeof buf, 0) <= 0) {
        clients[i].Reset();
      } else {
        answer(clients[i].Get(), reply_);
      }
    }
    // Erasing inside the loop would shift the indices that pair clients with fds, so closed ones
    // are dropped here.
    std::erase_if(clients, [](const UniqueFd& c) { return !c.Valid(); });
    if (fds[1].revents != 0) {
      UniqueFd client(accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.Valid()) continue;
      ++connections_;
      answer(client.Get(), reply_);
      clients.push_back(std::move(client));
    }
  }
}

}  // namespace testsupport
