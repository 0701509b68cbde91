#pragma once

// Test support: an owner of a child process, as the servers and commands
// the tests start are held.

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace testsupport {

// Owns a child process (or none) until it is reaped. When the owner goes
// away with the child still unreaped, the child is killed (SIGKILL) and
// reaped, so no test leaves a process behind on any way out. Move-only; a
// moved-from owner holds none. Not for use from several threads at once.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Takes the child pid (a fork's result in the parent, > 0).
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() { Kill(); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's pid while it is held and unreaped, else -1.
  pid_t Pid() const { return pid_; }
  bool Held() const { return pid_ > 0; }
  // Sends sig to the child; false when none is held or kill fails.
  bool Signal(int sig) const;
  // Reaps the child if it has ended: its wait status, or nullopt while it
  // runs (or when none is held).
  std::optional<int> TryWait();
  // Waits for the child, polling every 5 ms until deadline: its wait
  // status once reaped, nullopt when it still runs at deadline.
  std::optional<int> WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Waits for the child without bound and reaps it: its wait status (0
  // when none is held). peakRssKiB, when given, gets the child's peak
  // resident memory in KiB.
  int Wait(long* peakRssKiB = nullptr);
  // Kills the child (SIGKILL) and reaps it: its wait status (0 when none
  // is held).
  int Kill();
  // Sends sig, waits up to grace for the child to end, then kills it:
  // its wait status.
  int Stop(int sig, std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport
