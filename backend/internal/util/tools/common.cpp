/*
 * Runs the four engine checks in a fixed order and turns their results into log lines and, for a
 * fatal problem, an exit. Each engine's check supplies its own directories and program lists and
 * calls back into checkBinDir, which does the examining. Two kinds of trouble stay apart
 * throughout: a failed Result means the tools directory was not located, while a broken program is
 * recorded inside a successful result.
 */
#include "internal/util/tools/common.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/platform/fs/path.h"
#include "internal/platform/process/exit.h"
#include "internal/util/tools/mariadb.h"
#include "internal/util/tools/mongodb.h"
#include "internal/util/tools/mysql.h"
#include "internal/util/tools/paths.h"
#include "internal/util/tools/postgresql.h"

namespace tools {

using platform::Error;

std::vector<Error> checkBinDir(std::string_view binDir, std::span<const std::string_view> requiredCommands) {
  const std::string dir(binDir);
  struct stat st;
  // Only absence ends the check here: a directory we may not search still
  // gets its programs examined, so each one reports why it is unusable.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    return {Error("client tools bin directory not found: " + dir)};
  }
  std::vector<Error> errors;
  for (std::string_view name : requiredCommands) {
    const std::string cmdPath = platform::fs::JoinPath({binDir, name});
    if (::stat(cmdPath.c_str(), &st) != 0) {
      // errno is copied at once, because building the message strings below may overwrite it.
      const int err = errno;
      if (err == ENOENT) {
        errors.emplace_back("client command not found: " + cmdPath);
      } else {
        errors.push_back(Error::Wrap("cannot stat " + cmdPath, platform::ErrnoError(err)));
      }
      continue;
    }
    // One execute bit of the three is enough: mode 0001 passes and 0644 does not. Whether this
    // process may run the program is not asked.
    if ((st.st_mode & 0111) == 0) errors.emplace_back("client command not executable: " + cmdPath);
  }
  return errors;
}

platform::Result<std::vector<ToolCheckResult>> CheckAllClientTools() {
  std::vector<ToolCheckResult> all;
  for (auto check : {checkPostgresql, checkMysql, checkMariadb, checkMongodb}) {
    auto results = check();
    // The first engine to fail ends the loop, and results gathered before it are dropped.
    if (!results) return results;
    for (auto& r : *results) all.push_back(std::move(r));
  }
  return all;
}

void LogAndExitIfClientToolsBroken(const platform::slog::Logger& logger, bool isShowLogs) {
  auto results = CheckAllClientTools();
  if (!results) {
    logger.Error("client tools directory not found", {{"error", results.error()}});
    platform::process::Exit(1);
  }
  bool hasFatalError = false;
  for (const ToolCheckResult& r : *results) {
    const platform::slog::Logger log = logger.With({{"db", r.Db}, {"version", r.Version}, {"path", r.BinDir}});
    if (r.Errors.empty()) {
      if (isShowLogs) log.Info("client tools verified");
      continue;
    }
    for (const Error& e : r.Errors) {
      if (r.IsFatal) {
        log.Error("client tools check failed", {{"error", e}});
        hasFatalError = true;
      } else {
        log.Warn("client tools check failed - support disabled", {{"error", e}});
      }
    }
  }
  // The exit waits until here so that every broken program has been logged first.
  if (hasFatalError) platform::process::Exit(1);
}

}  // namespace tools
