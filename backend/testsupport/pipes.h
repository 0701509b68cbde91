#pragma once

// Test support: pipes that a test fills so that a writer finds no room, the
// way a reader that stopped reading leaves them.

#include <cstddef>
#include <string>

#include "testsupport/handles.h"

namespace testsupport {

// A new pipe (see MakePipe) that holds capacity bytes (the kernel rounds
// it up to whole pages); throws std::runtime_error when it cannot make one.
Pipe NewPipe(int capacity);

// Fills the pipe that writeFd writes to with 'f' bytes until it takes no
// more, and returns how many it took. It writes through a non-blocking
// description of its own: the blocking mode of writeFd, which a process
// under test may share, stays as it is.
size_t FillPipe(int writeFd);

// What the pipe of readFd holds now, read without waiting.
std::string DrainPipe(int readFd);

}  // namespace testsupport
