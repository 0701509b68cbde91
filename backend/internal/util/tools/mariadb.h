#pragma once

// The MariaDB client programs: one bin directory per version, a warning only
// when broken.

#include <string>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/util/tools/common.h"
#include "internal/util/tools/enums.h"

namespace tools {

// <tools>/mariadb/mariadb-<clientVersion>/bin; fails when the tools
// directory cannot be located.
platform::Result<std::string> getMariadbBinDir(MariadbClientVersion clientVersion);

// One non-fatal result per MariaDB version, in table order.
platform::Result<std::vector<ToolCheckResult>> checkMariadb();

}  // namespace tools
