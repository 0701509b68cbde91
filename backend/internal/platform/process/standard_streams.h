#pragma once

#include "internal/platform/errors/error.h"

namespace platform::process {

// Opens /dev/null on each of file descriptors 0, 1 and 2 that is closed, so
// that no descriptor the process opens later (a server connection) takes
// the place of a standard stream and receives what is meant for it. main
// calls it first of all, before anything can open a descriptor. The error
// names the stream that could not be given /dev/null.
Result<> OpenClosedStandardStreams();

}  // namespace platform::process
