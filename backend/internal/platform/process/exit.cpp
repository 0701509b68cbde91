#include "internal/platform/process/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/platform/process/standard_streams.h"

namespace platform::process {

namespace {
// Exit ends the process from whichever thread calls it, so what it runs
// and whether it already ran are the process's; the hook is set once, at
// start-up (the logger's, to flush its shipping).
std::function<void()> beforeExit;
std::atomic<bool> exiting{false};
// The command line, as main was given it, for the loader's testing-mode
// rule, which reads it far from main.
std::vector<std::string> args;

// Says, once, that standard output lost lines.
void tellStdoutFailure(int err) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  const std::string line = std::string("cleanup_test_db: cannot write to standard output: ") + std::strerror(err) + "\n";
  (void)!::write(2, line.data(), line.size());
}
}  // namespace

void SetArgs(int argc, char** argv) { args.assign(argv, argv + argc); }
const std::vector<std::string>& Args() { return args; }

void SetBeforeExit(std::function<void()> hook) { beforeExit = std::move(hook); }

void Exit(int status) {
  if (!exiting.exchange(true) && beforeExit) beforeExit();
  std::fflush(nullptr);
  // After the hook, whose lines (the shipping's last words) may fail too.
  if (const int err = StdoutFailure().load(); err != 0) {
    tellStdoutFailure(err);
    if (status == 0) status = 1;
  }
  std::_Exit(status);
}

}  // namespace platform::process
