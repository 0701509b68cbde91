#include "testsupport/build_cache.h"

#include <unistd.h>

#include <cstdlib>

namespace testsupport {

namespace fs = std::filesystem;

// The same folder scripts/lib/testenv/builds.sh installs the builds into.
fs::path BuildCacheDir() {
  if (const char* dir = std::getenv("CLEANUP_TESTENV_CACHE"); dir != nullptr && *dir != '\0') return dir;
  if (geteuid() == 0) return "/var/cache/cleanup_test_db";
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "cleanup_test_db";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/nonexistent") / ".cache" / "cleanup_test_db";
}

}  // namespace testsupport
