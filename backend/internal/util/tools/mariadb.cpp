/*
 * Turns each MariaDB version label into a bin directory and has checkBinDir examine it for the two
 * required programs.
 */
#include "internal/util/tools/mariadb.h"

#include <array>
#include <string_view>

#include "internal/util/tools/paths.h"

namespace tools {

namespace {
constexpr std::array<std::string_view, 2> mariadbRequired = {"mariadb-dump", "mariadb"};
}  // namespace

platform::Result<std::string> getMariadbBinDir(MariadbClientVersion clientVersion) {
  return toolsPath({"mariadb", "mariadb-" + std::string(clientVersion), "bin"});
}

platform::Result<std::vector<ToolCheckResult>> checkMariadb() {
  std::vector<ToolCheckResult> results;
  for (MariadbClientVersion clientVersion : mariadbClientVersions) {
    auto binDir = getMariadbBinDir(clientVersion);
    // Fails only when the tools directory was not located. A missing version directory is no
    // failure here; it becomes an error inside that version's result.
    if (!binDir) return platform::Fail(binDir.error());
    auto errors = checkBinDir(*binDir, mariadbRequired);
    results.push_back({"mariadb", std::string(clientVersion), *binDir, std::move(errors), false});
  }
  return results;
}

}  // namespace tools
