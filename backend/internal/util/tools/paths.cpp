#include "internal/util/tools/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/platform/once/once.h"

namespace tools {

namespace {
constexpr std::string_view kArch = "x64";
}  // namespace

const platform::Result<std::string>& AssetsToolsDir() {
  static platform::OnceValue<std::string> assetsToolsDir([]() -> platform::Result<std::string> {
    auto cwd = currentWorkingDirectory();
    if (!cwd) return std::unexpected(cwd.error());
    return locateAssetsToolsDir(*cwd);
  });
  return assetsToolsDir.Get();
}

platform::Result<std::string> locateAssetsToolsDir(std::string_view cwd) {
  std::string candidate = cleanPath(cwd);
  for (;;) {
    std::string path = joinPath({candidate, "assets", "tools", kArch});
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
    std::string parent = parentDir(candidate);
    if (parent == candidate) break;
    candidate = std::move(parent);
  }
  return platform::Fail("could not locate assets/tools/" + std::string(kArch) + " starting from " +
                        std::string(cwd));
}

platform::Result<std::string> currentWorkingDirectory() {
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat named, current;
    if (::stat(pwd, &named) == 0 && ::stat(".", &current) == 0 && named.st_dev == current.st_dev &&
        named.st_ino == current.st_ino) {
      return std::string(pwd);
    }
  }
  std::unique_ptr<char, decltype(&std::free)> dir(::getcwd(nullptr, 0), &std::free);
  if (!dir) return platform::Wrapf("could not get cwd", platform::ErrnoError(errno));
  return std::string(dir.get());
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view element = p.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return joined.empty() ? joined : cleanPath(joined);
}

std::string parentDir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

}  // namespace tools
