#include "internal/util/tools/mysql.h"

#include <array>
#include <string_view>

#include "internal/platform/fs/path.h"
#include "internal/util/tools/paths.h"

namespace tools {

namespace {
constexpr std::array<std::string_view, 2> mysqlRequired = {"mysqldump", "mysql"};
}  // namespace

platform::Result<std::string> getMysqlBinDir(MysqlVersion version) {
  const auto& toolsDir = AssetsToolsDir();
  if (!toolsDir) return std::unexpected(toolsDir.error());
  return platform::fs::JoinPath({*toolsDir, "mysql", "mysql-" + std::string(version), "bin"});
}

platform::Result<std::vector<ToolCheckResult>> checkMysql() {
  std::vector<ToolCheckResult> results;
  for (MysqlVersion version : mysqlVersions) {
    auto binDir = getMysqlBinDir(version);
    if (!binDir) return std::unexpected(binDir.error());
    auto errors = checkBinDir(*binDir, mysqlRequired);
    results.push_back({"mysql", std::string(version), *binDir, std::move(errors), false});
  }
  return results;
}

}  // namespace tools
