#pragma once

// The MySQL client programs: one bin directory per version, a warning only
// when broken.

#include <string>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/util/tools/common.h"
#include "internal/util/tools/enums.h"

namespace tools {

// <tools>/mysql/mysql-<version>/bin; fails when the tools
// directory cannot be located.
platform::Result<std::string> getMysqlBinDir(MysqlVersion version);

// One non-fatal result per MySQL version, in table order.
platform::Result<std::vector<ToolCheckResult>> checkMysql();

}  // namespace tools
