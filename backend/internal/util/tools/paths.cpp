/*
 * Finds the tools directory once per process by walking up from the working directory, then builds
 * every engine's path from the remembered outcome.
 */
#include "internal/util/tools/paths.h"

#include <sys/stat.h>

#include "internal/platform/fs/path.h"
#include "internal/platform/once/once.h"

namespace tools {

namespace {
constexpr std::string_view kArch = "x64";
}  // namespace

const platform::Result<std::string>& AssetsToolsDir() {
  static platform::OnceValue<std::string> assetsToolsDir([]() -> platform::Result<std::string> {
    auto cwd = platform::fs::WorkingDirectory();
    if (!cwd) return platform::Wrapf("could not get cwd", cwd.error());
    return locateAssetsToolsDir(*cwd);
  });
  return assetsToolsDir.Get();
}

platform::Result<std::string> locateAssetsToolsDir(std::string_view cwd) {
  // The path is cleaned so that each step up drops a real directory: "/a/./b//../b/" becomes
  // "/a/b", then "/a", then "/".
  std::string candidate = platform::fs::CleanPath(cwd);
  for (;;) {
    std::string path = platform::fs::JoinPath({candidate, "assets", "tools", kArch});
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
    std::string parent = platform::fs::ParentDir(candidate);
    // At the root the parent is the path itself, which ends the loop after the root has been
    // examined.
    if (parent == candidate) break;
    candidate = std::move(parent);
  }
  return platform::Fail("could not locate assets/tools/" + std::string(kArch) + " starting from " +
                        std::string(cwd));
}

platform::Result<std::string> toolsPath(std::initializer_list<std::string_view> elements) {
  const auto& toolsDir = AssetsToolsDir();
  if (!toolsDir) return toolsDir;
  std::string path = *toolsDir;
  for (std::string_view element : elements) path = platform::fs::JoinPath({path, element});
  return path;
}

}  // namespace tools
