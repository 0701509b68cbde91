#pragma once

// The MongoDB client programs: one unversioned set, a warning only when
// broken.

#include <string>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/util/tools/common.h"

namespace tools {

// <tools>/mongodb/bin; fails when the tools directory cannot be located.
platform::Result<std::string> getMongodbBinDir();

// The single non-fatal result, with Version "tools".
platform::Result<std::vector<ToolCheckResult>> checkMongodb();

}  // namespace tools
