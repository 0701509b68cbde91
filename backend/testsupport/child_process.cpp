#include "testsupport/child_process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace testsupport {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

bool ChildProcess::Signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

std::optional<int> ChildProcess::TryWait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got == 0 || (got < 0 && errno == EINTR)) return std::nullopt;
  // Reaped, or not ours to wait for any more (ECHILD): either way it is gone.
  pid_ = -1;
  return status;
}

std::optional<int> ChildProcess::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  while (pid_ > 0) {
    if (std::optional<int> status = TryWait()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

int ChildProcess::Wait(long* peakRssKiB) {
  if (pid_ <= 0) return 0;
  int status = 0;
  rusage usage{};
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (peakRssKiB) *peakRssKiB = usage.ru_maxrss;
  return status;
}

int ChildProcess::Kill() {
  Signal(SIGKILL);
  return Wait();
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds grace) {
  Signal(sig);
  if (std::optional<int> status = WaitUntil(std::chrono::steady_clock::now() + grace)) return *status;
  return Kill();
}

}  // namespace testsupport
