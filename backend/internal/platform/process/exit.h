#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::process {

// Keeps the command line (the program path first) for Args(). main calls it
// before anything else.
void SetArgs(int argc, char** argv);
// The command line that SetArgs kept.
const std::vector<std::string>& Args();

// Registers the work that must happen before the process ends, such as
// delivering queued log records. Set once, at start-up.
void SetBeforeExit(std::function<void()> hook);

// The one way the command ends: runs the before-exit hook (once, even when
// Exit is reached again from inside it), flushes standard streams and ends
// the process with status without running static destructors, so threads
// that are still alive cannot touch torn-down objects. When a write to
// standard output failed (StdoutFailure), it first says so on standard
// error, once, "cleanup_test_db: cannot write to standard output: <system
// text>", and a status 0 becomes 1.
[[noreturn]] void Exit(int status);

}  // namespace platform::process
