/*
 * Builds one bin directory path per MySQL version label and records what checkBinDir finds wrong
 * with the two required programs.
 */
#include "internal/util/tools/mysql.h"

#include <array>
#include <string_view>

#include "internal/util/tools/paths.h"

namespace tools {

namespace {
constexpr std::array<std::string_view, 2> mysqlRequired = {"mysqldump", "mysql"};
}  // namespace

platform::Result<std::string> getMysqlBinDir(MysqlVersion version) {
  return toolsPath({"mysql", "mysql-" + std::string(version), "bin"});
}

platform::Result<std::vector<ToolCheckResult>> checkMysql() {
  std::vector<ToolCheckResult> results;
  for (MysqlVersion version : mysqlVersions) {
    auto binDir = getMysqlBinDir(version);
    // Every version shares the same tools directory, so a failure to locate it ends the whole
    // check, not one version.
    if (!binDir) return platform::Fail(binDir.error());
    auto errors = checkBinDir(*binDir, mysqlRequired);
    results.push_back({"mysql", std::string(version), *binDir, std::move(errors), false});
  }
  return results;
}

}  // namespace tools
