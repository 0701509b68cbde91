// Alone in its file, so that a new commit recompiles only this.

#include "cmd/cleanup_test_db/command_line.h"
#include "cmd/cleanup_test_db/commit.h"  // generated: CLEANUP_COMMIT

namespace cleanup {

std::string versionLine() {
  std::string line = "cleanup_test_db " CLEANUP_VERSION;
  if (const std::string_view commit = CLEANUP_COMMIT; !commit.empty()) line += " (" + std::string(commit) + ")";
  return line + "\n";
}

}  // namespace cleanup
