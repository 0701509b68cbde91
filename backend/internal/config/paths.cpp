#include "internal/config/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace config {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Above the root there is nothing; a relative path keeps its "..".
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : cleanPath(joined);
}

platform::Result<std::string> currentWorkingDirectory() {
  const char* pwd = std::getenv("PWD");
  struct stat named {}, current {};
  if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &named) == 0 && stat(".", &current) == 0 &&
      named.st_dev == current.st_dev && named.st_ino == current.st_ino) {
    return cleanPath(pwd);
  }
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return platform::Fail(platform::SystemError("getcwd", errno));
  return std::string(cwd.get());
}

std::string findBackendRoot(const std::string& start) {
  std::string dir = start;
  for (;;) {
    struct stat st {};
    if (stat(joinPath({dir, kRootManifest}).c_str(), &st) == 0) return dir;
    std::string parent = parentDir(dir);
    if (parent == dir) return dir;
    dir = std::move(parent);
  }
}

SourcePaths sourcePaths(const std::string& cwd) {
  SourcePaths p;
  p.backendRoot = findBackendRoot(cleanPath(cwd));
  const std::string parent = parentDir(p.backendRoot);
  p.envPath = joinPath({parent, ".env"});
  p.dataFolder = joinPath({parent, "dumpvault-data", "backups"});
  p.tempFolder = joinPath({parent, "dumpvault-data", "temp"});
  p.secretKeyPath = joinPath({parent, "dumpvault-data", "secret.key"});
  p.telemetryInstancePath = joinPath({parent, "dumpvault-data", "instance.json"});
  return p;
}

}  // namespace config
