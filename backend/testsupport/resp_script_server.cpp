/*
 * Plays a Redis server that follows a script. A background thread serves one client at a time,
 * parses commands with hiredis's reader, records each as a line of text and answers with the
 * script entry of the same position. Entries are raw protocol bytes, or markers that hang up, hold
 * back all answers, or send a long or endless reply. The stop signal is part of the polls, so
 * Finish can end the thread while a client is idle; it then returns the recorded commands. The
 * mutex guards that list, which the serving thread extends.
 */
#include "testsupport/resp_script_server.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// Joins the arguments with spaces, so their boundaries are lost: SET with the one argument "a b"
// is recorded as SET a b.
std::string commandLine(const redisReply* r) {
  std::string line;
  for (size_t i = 0; i < r->elements; ++i) {
    if (i > 0) line += ' ';
    if (r->element[i]->str != nullptr) line.append(r->element[i]->str, r->element[i]->len);
  }
  return line;
}

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE that would
    // kill the test process. On failure the rest is dropped.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// An endless or repeated reply in the script: the marker, a number (the
// pause in milliseconds, or the number of copies), the head's length, then
// the head and the tail.
const std::string kEndless = "<endless>";
const std::string kRepeated = "<repeated>";

std::string streamed(const std::string& marker, size_t number, const std::string& head, const std::string& tail) {
  // Number 3, head "ab" and tail "c" give <repeated>3 2 abc. Storing the head's length lets head
  // and tail hold arbitrary bytes, spaces and digits included.
  return marker + std::to_string(number) + " " + std::to_string(head.size()) + " " + head + tail;
}

struct Streamed {
  size_t number = 0;
  std::string head, tail;
};

Streamed parseStreamed(const std::string& marker, const std::string& reply) {
  Streamed out;
  // In <repeated>3 2 abc the marker takes 10 characters. The number at 10 moves pos to 12, the
  // length at 12 moves it to 14, and two characters from there are the head; the rest is the tail.
  size_t pos = marker.size();
  size_t used = 0;
  out.number = std::stoul(reply.substr(pos), &used);
  pos += used + 1;
  size_t headSize = std::stoul(reply.substr(pos), &used);
  pos += used + 1;
  out.head = reply.substr(pos, headSize);
  out.tail = reply.substr(pos + headSize);
  return out;
}

}  // namespace

std::string RespScriptServer::Endless(const std::string& head, const std::string& tail,
                                      std::chrono::milliseconds pause) {
  return streamed(kEndless, size_t(pause.count()), head, tail);
}

std::string RespScriptServer::Repeated(const std::string& head, const std::string& tail, size_t times) {
  return streamed(kRepeated, times, head, tail);
}

// Sends the whole repeated reply; false when the client went away or the
// server is stopping.
bool RespScriptServer::sendRepeated(int fd, const std::string& repeated) {
  Streamed r = parseStreamed(kRepeated, repeated);
  // Limits how much is built in memory at a time: 10000 copies are sent as 4096, 4096 and 1808.
  constexpr size_t kCopiesPerChunk = 4096;
  std::string pending = r.head;
  size_t sent = 0;
  // Ends only when the buffer is sent and no copies are left. An empty head makes the first pass
  // go straight to the copies.
  for (size_t left = r.number; sent < pending.size() || left > 0;) {
    if (sent == pending.size()) {
      size_t copies = std::min(left, kCopiesPerChunk);
      pending.clear();
      for (size_t i = 0; i < copies; ++i) pending += r.tail;
      sent = 0;
      left -= copies;
    }
    // Input is not watched, so commands arriving meanwhile wait in the socket for serveConnection.
    // Watching stop_ keeps a client that reads nothing from blocking Finish.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_.Fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) return false;
    ssize_t n = send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // A send may take only part of the buffer; the next round goes on from there.
    if (n > 0) sent += size_t(n);
  }
  return true;
}

// Sends the head once and then the tail over and over, until the client hangs up, a send fails or
// the server stops. Commands that arrive meanwhile are read and thrown away, not recorded.
void RespScriptServer::stream(int fd, const std::string& endless) {
  Streamed r = parseStreamed(kEndless, endless);
  long pause = long(r.number);
  std::string head = r.head;
  std::string tail = r.tail;
  // Many copies per send when there is no pause, so that the bytes come fast.
  std::string chunk = tail;
  while (pause == 0 && chunk.size() < 65536) chunk += tail;
  std::string pending = head + chunk;
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // With bytes pending, poll waits without limit for room or a stop; otherwise it waits until
    // the next copy is due.
    int wait = pending.empty() ? int(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) : -1;
    if (pending.empty() && wait <= 0) {
      pending = chunk;
      // Counted from this refill, not from the end of the send: with a pause of 100 ms and a send
      // that takes 30, about 70 remain to wait.
      due = now + std::chrono::milliseconds(pause);
      wait = -1;
    }
    // POLLOUT is asked for only with bytes to send, since an idle socket is nearly always writable
    // and poll would spin through the pause.
    pollfd fds[2] = {{fd, short(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0}, {stop_.Fd(), POLLIN, 0}};
    if (poll(fds, 2, wait) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;  // the client hung up
    }
    if ((fds[0].revents & POLLOUT) != 0) {
      ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (n > 0) pending.erase(0, size_t(n));
    }
  }
}

RespScriptServer::RespScriptServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
  // Done before the thread starts, so port_ is set when the constructor returns and serve has a
  // socket to poll.
  listen_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

RespScriptServer::~RespScriptServer() { Finish(); }

std::vector<std::string> RespScriptServer::Finish() {
  // On a second call the thread is no longer joinable, so the call just returns the same list
  // again.
  if (thread_.joinable()) {
    stop_.Raise();
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  return commands_;
}

void RespScriptServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    UniqueFd fd(accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.Valid()) continue;
    ++connections_;
    // Runs until this client is done; others stay in the listen queue meanwhile.
    serveConnection(fd.Get());
  }
}

std::string RespScriptServer::nextReply(const std::string& command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(command);
  // The position counts commands across all connections, so the third command gets replies_[2]
  // even after a reconnect. Beyond the script, each command gets an error reply.
  size_t n = commands_.size() - 1;
  return n < replies_.size() ? replies_[n] : "-ERR unscripted command\r\n";
}

// Handles one client until it hangs up, sends malformed data, reaches a script entry that ends the
// connection, or the drain time after a stop runs out.
void RespScriptServer::serveConnection(int fd) {
  std::unique_ptr<redisReader, ReaderFree> reader(redisReaderCreate());
  bool holding = false;
  bool stopping = false;
  auto drainUntil = std::chrono::steady_clock::now();
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    int timeout = -1;
    if (stopping) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count());
    }
    // Once stopping, only the client is polled: the stop descriptor stays readable and would make
    // every poll return at once.
    if (poll(fds, stopping ? 1 : 2, timeout) < 0) continue;
    if (!stopping && fds[1].revents != 0) {
      // Asked to stop: read what the client already sent, up to its hang-up.
      stopping = true;
      // The limit keeps Finish from waiting forever on a client that stays connected; commands
      // read within it are still recorded and answered.
      drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
    if (fds[0].revents == 0) continue;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (redisReaderFeed(reader.get(), buf, size_t(n)) != REDIS_OK) return;
    void* raw = nullptr;
    // One read may bring several pipelined commands or only part of one. The reader keeps an
    // unfinished command and yields null until the rest arrives.
    while (redisReaderGetReply(reader.get(), &raw) == REDIS_OK && raw != nullptr) {
      const RedisReplyPtr command(static_cast<redisReply*>(std::exchange(raw, nullptr)));
      std::string reply = nextReply(commandLine(command.get()));
      // Checked after nextReply, so commands during a hold are still recorded and use up script
      // entries, but get no answer.
      if (holding) continue;
      if (reply == kHangUp) return;
      // An endless reply takes over the connection; control does not come back to this loop.
      if (reply.starts_with(kEndless)) return stream(fd, reply);
      if (reply.starts_with(kRepeated)) {
        if (!sendRepeated(fd, reply)) return;
        continue;
      }
      if (reply == kHold) {
        holding = true;
        continue;
      }
      writeAll(fd, reply);
    }
  }
}

}  // namespace testsupport
