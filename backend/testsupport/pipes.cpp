/*
 * Makes pipes of a chosen size, stuffs them full and empties them again. Filling and draining work
 * on a second open of the same pipe, so neither ever blocks the test.
 */
#include "testsupport/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

namespace {

// A description of its own for the pipe end fd, opened anew with flags.
platform::fs::UniqueFd reopen(int fd, int flags) {
  // dup would share its status flags with fd; opening the /proc link gives a separate description,
  // so O_NONBLOCK does not leak into fd.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  platform::fs::UniqueFd own(::open(self.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (!own.Valid()) throw std::runtime_error("reopen " + self + ": " + std::to_string(errno));
  return own;
}

}  // namespace

Pipe NewPipe(int capacity) {
  Pipe p = MakePipe();
  if (fcntl(p.write.Get(), F_SETPIPE_SZ, capacity) < 0) throw std::runtime_error("F_SETPIPE_SZ failed");
  return p;
}

size_t FillPipe(int writeFd) {
  platform::fs::UniqueFd own = reopen(writeFd, O_WRONLY);
  const std::string chunk(4096, 'f');
  size_t total = 0;
  // Whole pages first, then single bytes into what a page left over.
  for (size_t size : {chunk.size(), size_t{1}}) {
    // A 4096-byte write goes in whole or fails with EAGAIN, so the first round can stop with a
    // smaller gap left, which the single bytes then fill.
    for (;;) {
      ssize_t n = ::write(own.Get(), chunk.data(), size);
      if (n > 0) {
        total += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      throw std::runtime_error("fill pipe: " + std::to_string(errno));
    }
  }
  return total;
}

std::string DrainPipe(int readFd) {
  platform::fs::UniqueFd own = reopen(readFd, O_RDONLY);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(own.Get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Reached on end of file, on EAGAIN from an empty pipe, and on other errors alike.
      return text;
    }
  }
}

}  // namespace testsupport
