#pragma once

#include <atomic>

#include "internal/platform/errors/error.h"

namespace platform::process {

// Opens /dev/null on each of file descriptors 0, 1 and 2 that is closed, so
// that no descriptor the process opens later (a server connection) takes
// the place of a standard stream and receives what is meant for it. main
// calls it first of all, before anything can open a descriptor. The error
// names the stream that could not be given /dev/null.
Result<> OpenClosedStandardStreams();

// The errno of the first write to standard output that failed (0 while
// none did). Its writers keep it here, the first of them winning; what
// counts as a failure is theirs to say (the log lines leave out a reader
// that went away). Exit reports it. Any thread.
std::atomic<int>& StdoutFailure();

}  // namespace platform::process
