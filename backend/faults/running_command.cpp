#include "faults/running_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace faults {

namespace {

// Whether sig is set in one of the masks (hexadecimal) of /proc/<pid>/status
// whose names are given, while the process lives.
bool inMasks(pid_t pid, int sig, std::initializer_list<const char*> masks) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // Signals count from 1 but mask bits from 0: SIGTERM, 15, is bit 14, hexadecimal 4000.
  const unsigned long long bit = 1ULL << (sig - 1);
  for (std::string line; std::getline(status, line);) {
    // An ended child keeps its status file until it is reaped. Counting it as gone lets WaitTaken
    // return true at once, while WaitHandles polls on to its limit.
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return false;
    for (const char* mask : masks) {
      if (line.rfind(mask, 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & bit)) return true;
    }
  }
  return false;
}

// Whether sig is pending for the process or its thread.
bool pending(pid_t pid, int sig) { return inMasks(pid, sig, {"SigPnd:", "ShdPnd:"}); }

}  // namespace

RunningCommand::RunningCommand(const testsupport::RunOptions& options, int keepLines, int stdoutFd)
    : keepLines_(keepLines), timeout_(options.timeout), program_(options.argv[0]) {
  testsupport::Pipe out = testsupport::MakePipe(), err = testsupport::MakePipe();
  if (stdoutFd >= 0) {
    // The child writes to stdoutFd itself, and nobody here reads it.
    out.read.Reset();
    out.write = testsupport::UniqueFd(fcntl(stdoutFd, F_DUPFD_CLOEXEC, 0));
    if (!out.write.Valid()) throw std::runtime_error("dup of the child's standard output failed");
  }
  start_ = std::chrono::steady_clock::now();
  child_ = testsupport::Spawn(options, out, err);
  reader_ = std::thread([this, out = std::move(out.read), err = std::move(err.read)]() mutable {
    readOutput(std::move(out), std::move(err));
  });
}

RunningCommand::~RunningCommand() {
  // The child's end closes the pipes, which ends the reader.
  child_.Kill();
  // After Wait the thread is already joined, and joining it again would throw.
  if (reader_.joinable()) reader_.join();
}

void RunningCommand::readOutput(testsupport::UniqueFd out, testsupport::UniqueFd err) {
  testsupport::UniqueFd* ends[2] = {&out, &err};
  std::string* sinks[2] = {&result_.out, &result_.err};
  while (out.Valid() || err.Valid()) {
    pollfd fds[2] = {{out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!ends[i]->Valid() || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(ends[i]->Get(), buf, sizeof buf);
      std::lock_guard lock(outMu_);
      if (n > 0) sinks[i]->append(buf, size_t(n));
      bool enough = false;
      if (i == 0 && keepLines_ >= 0) {
        size_t end = 0;
        // Steps past one newline per kept line. With keepLines_ 1 and "a\nb\n", end becomes 2 and
        // the text is cut to "a\n"; with 0, the first read already suffices and nothing is kept.
        for (int line = 0; line < keepLines_ && end != std::string::npos; ++line) {
          end = result_.out.find('\n', end);
          if (end != std::string::npos) ++end;
        }
        enough = end != std::string::npos;
        if (enough) result_.out.resize(end);
      }
      // Closing the read end early makes the child's later writes fail with SIGPIPE or EPIPE.
      if (n <= 0 || enough) ends[i]->Reset();
    }
  }
}

void RunningCommand::Signal(int sig) const { child_.Signal(sig); }

bool RunningCommand::WaitHandles(int sig, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!inMasks(child_.Pid(), sig, {"SigCgt:"})) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string RunningCommand::OutputSoFar() const {
  std::lock_guard lock(outMu_);
  return result_.out;
}

bool RunningCommand::WaitTaken(int sig, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending(child_.Pid(), sig)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

testsupport::RunResult RunningCommand::Wait() {
  std::optional<int> status = child_.WaitUntil(start_ + timeout_);
  if (!status) {
    result_.timedOut = true;
    testsupport::ReportKilledAfter(timeout_, program_);
    status = child_.Kill();
  }
  reader_.join();
  result_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  result_.exitCode = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return result_;
}

}  // namespace faults
