/*
 * Stores the command line and ends the process through Exit, which runs the registered hook first.
 */
#include "internal/platform/process/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform::process {

namespace {
std::function<void()> beforeExit;
std::atomic<bool> exiting{false};
std::vector<std::string> args;
}  // namespace

void SetArgs(int argc, char** argv) { args.assign(argv, argv + argc); }
const std::vector<std::string>& Args() { return args; }

void SetBeforeExit(std::function<void()> hook) { beforeExit = std::move(hook); }

void Exit(int status) {
  // The flag is set before the hook runs, so a nested Exit goes straight to the flush.
  if (!exiting.exchange(true) && beforeExit) beforeExit();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace platform::process
