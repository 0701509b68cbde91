#pragma once

// The PostgreSQL client programs: one bin directory per version, fatal
// when broken.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/util/tools/common.h"
#include "internal/util/tools/enums.h"

namespace tools {

// <tools>/postgresql/postgresql-<version>/bin; fails when the tools
// directory cannot be located.
platform::Result<std::string> getPostgresqlBinDir(PostgresqlVersion version);

// The programs a version needs: versions "17" and "18" also need the
// physical backup programs (pg_basebackup, pg_receivewal, pg_combinebackup).
std::span<const std::string_view> getPostgresqlRequiredForVersion(PostgresqlVersion version);

// One fatal result per PostgreSQL version, 12 to 18 in order.
platform::Result<std::vector<ToolCheckResult>> checkPostgresql();

}  // namespace tools
