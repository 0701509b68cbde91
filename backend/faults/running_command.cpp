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
  const unsigned long long bit = 1ULL << (sig - 1);
  for (std::string line; std::getline(status, line);) {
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
    : keepLines_(keepLines), timeout_(options.timeout) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  start_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(stdoutFd >= 0 ? stdoutFd : outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(options.argv[0].c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  reader_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { readOutput(out, err); });
}

RunningCommand::~RunningCommand() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void RunningCommand::readOutput(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result_.out, &result_.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) sinks[i]->append(buf, size_t(n));
      bool enough = false;
      if (i == 0 && keepLines_ >= 0) {
        size_t end = 0;
        for (int line = 0; line < keepLines_ && end != std::string::npos; ++line) {
          end = result_.out.find('\n', end);
          if (end != std::string::npos) ++end;
        }
        enough = end != std::string::npos;
        if (enough) result_.out.resize(end);
      }
      if (n <= 0 || enough) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
}

void RunningCommand::Signal(int sig) const { kill(pid_, sig); }

bool RunningCommand::WaitHandles(int sig, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!inMasks(pid_, sig, {"SigCgt:"})) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool RunningCommand::WaitTaken(int sig, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending(pid_, sig)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

testsupport::RunResult RunningCommand::Wait() {
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start_ > timeout_) {
      result_.timedOut = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  reader_.join();
  result_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result_;
}

}  // namespace faults
