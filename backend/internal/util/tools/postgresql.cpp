/*
 * Checks each PostgreSQL version in its own bin directory, with a program list that depends on the
 * version. The results are marked fatal, which is what lets a problem here end the process in
 * LogAndExitIfClientToolsBroken.
 */
#include "internal/util/tools/postgresql.h"

#include <array>

#include "internal/util/tools/paths.h"

namespace tools {

namespace {
constexpr std::array<std::string_view, 2> postgresqlRequired = {"pg_dump", "psql"};
constexpr std::array<std::string_view, 5> postgresqlRequiredV17Plus = {
    "pg_dump", "psql", "pg_basebackup", "pg_receivewal", "pg_combinebackup"};
}  // namespace

platform::Result<std::string> getPostgresqlBinDir(PostgresqlVersion version) {
  return toolsPath({"postgresql", "postgresql-" + std::string(version), "bin"});
}

std::span<const std::string_view> getPostgresqlRequiredForVersion(PostgresqlVersion version) {
  // Labels are compared whole, so a version added to the table gets the two-program list until it
  // is also named here.
  if (version == "17" || version == "18") return postgresqlRequiredV17Plus;
  return postgresqlRequired;
}

platform::Result<std::vector<ToolCheckResult>> checkPostgresql() {
  std::vector<ToolCheckResult> results;
  for (PostgresqlVersion version : postgresqlVersions) {
    auto binDir = getPostgresqlBinDir(version);
    // A failure here concerns the tools directory itself, so no partial list is returned.
    if (!binDir) return platform::Fail(binDir.error());
    auto errors = checkBinDir(*binDir, getPostgresqlRequiredForVersion(version));
    results.push_back({"postgresql", std::string(version), *binDir, std::move(errors), true});
  }
  return results;
}

}  // namespace tools
