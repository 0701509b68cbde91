#pragma once

// Shared by the tests of the stages and of the run: a logger whose lines
// are kept in memory, and environment variables set for the length of a
// test.

#include "testsupport/memory_sink.h"
#include "testsupport/scoped_env.h"

namespace cleanup::testing {

using testsupport::CapturedLog;
using testsupport::MemorySink;

// Sets (or, with nullptr, unsets) an environment variable until the guard
// goes away, then restores what was there.
using EnvGuard = testsupport::ScopedEnv;

}  // namespace cleanup::testing
