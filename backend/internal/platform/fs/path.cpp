/*
 * Cleans paths as text alone and builds the file system lookups on top of that. ParentDir and
 * JoinPath lean on CleanPath for one spelling per path, which lets FindUpward see the end of its
 * climb by comparing strings. Only WorkingDirectory and FindUpward ask the system.
 */
#include "internal/platform/fs/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace platform::fs {

std::string CleanPath(std::string_view p) {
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
      // An ordinary element is cancelled by "..", a kept ".." is not: "a/../.." drops a, then
      // keeps the second "..". In "/../a" the ".." is dropped, as nothing lies above the root.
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

std::string ParentDir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/a" gives "/" and not the empty text, which would become ".".
  return CleanPath(p.substr(0, slash + 1));
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return joined.empty() ? joined : CleanPath(joined);
}

Result<std::string> WorkingDirectory() {
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat named {}, current {};
    if (::stat(pwd, &named) == 0 && ::stat(".", &current) == 0 && named.st_dev == current.st_dev &&
        named.st_ino == current.st_ino) {
      return CleanPath(pwd);
    }
  }
  // With a null buffer getcwd allocates the text with malloc, hence free.
  std::unique_ptr<char, decltype(&std::free)> dir(::getcwd(nullptr, 0), &std::free);
  if (!dir) return Fail(ErrnoError(errno));
  return std::string(dir.get());
}

std::string FindUpward(const std::string& start, std::string_view name) {
  std::string dir = start;
  for (;;) {
    struct stat st {};
    if (::stat(JoinPath({dir, name}).c_str(), &st) == 0) return dir;
    std::string parent = ParentDir(dir);
    // Both "/" and "." are their own parent, which ends the walk.
    if (parent == dir) return dir;
    dir = std::move(parent);
  }
}

}  // namespace platform::fs
