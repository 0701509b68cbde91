/*
 * Examines the one MongoDB bin directory and wraps the outcome in a list of one, the shape the
 * other engines return.
 */
#include "internal/util/tools/mongodb.h"

#include <array>
#include <string_view>

#include "internal/util/tools/paths.h"

namespace tools {

namespace {
constexpr std::array<std::string_view, 2> mongodbRequired = {"mongodump", "mongorestore"};
}  // namespace

platform::Result<std::string> getMongodbBinDir() {
  return toolsPath({"mongodb", "bin"});
}

platform::Result<std::vector<ToolCheckResult>> checkMongodb() {
  auto binDir = getMongodbBinDir();
  // Without a tools directory there is no path to report, so no result is made.
  if (!binDir) return platform::Fail(binDir.error());
  auto errors = checkBinDir(*binDir, mongodbRequired);
  std::vector<ToolCheckResult> results;
  results.push_back({"mongodb", "tools", *binDir, std::move(errors), false});
  return results;
}

}  // namespace tools
