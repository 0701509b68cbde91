#pragma once

// The built command running in the background, for the fault tests that act
// on it while it runs: they send it signals, or leave its standard output
// without a reader the way `| head -n 1` does.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "testsupport/child_process.h"
#include "testsupport/handles.h"
#include "testsupport/process.h"

namespace faults {

class RunningCommand {
 public:
  // Starts options.argv in options' environment and working directory.
  // With keepLines >= 0, standard output is read up to that many lines and
  // then closed; what comes after is lost, as with head. With stdoutFd >= 0,
  // that descriptor is the child's standard output instead, read by nobody
  // here.
  explicit RunningCommand(const testsupport::RunOptions& options, int keepLines = -1, int stdoutFd = -1);
  // Kills and reaps a child that is still running.
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  void Signal(int sig) const;
  // Waits until the child has a handler of its own for sig, so that sig
  // sent after this meets that handler. False after limit.
  bool WaitHandles(int sig, std::chrono::milliseconds limit) const;
  // The child's process id, while it runs.
  pid_t Pid() const { return child_.Pid(); }
  // Waits until sig is no longer pending for the child, so a second one
  // sent after this cannot merge with it. False after limit.
  bool WaitTaken(int sig, std::chrono::milliseconds limit) const;
  // What the child has written to standard output so far.
  std::string OutputSoFar() const;
  // Waits for the child to end, killing it once options.timeout has passed
  // since the start, and returns what it wrote. Call it once.
  testsupport::RunResult Wait();

 private:
  void readOutput(testsupport::UniqueFd out, testsupport::UniqueFd err);

  testsupport::ChildProcess child_;
  int keepLines_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds timeout_;
  std::string program_;  // named when it is killed after timeout_
  mutable std::mutex outMu_;  // over result_.out while the reader runs
  testsupport::RunResult result_;
  std::thread reader_;
};

}  // namespace faults
