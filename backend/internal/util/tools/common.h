#pragma once

// Verification of the bundled database client programs: one result per
// engine version, and the report that stops the process when the
// PostgreSQL programs are broken.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/slog/slog.h"

namespace tools {

// The outcome of verifying one bin directory.
struct ToolCheckResult {
  std::string Db;       // "postgresql", "mysql", "mariadb" or "mongodb"
  std::string Version;  // the version label; "tools" for MongoDB
  std::string BinDir;   // the directory that was verified
  std::vector<platform::Error> Errors;  // one per problem, in the order found
  bool IsFatal = false;  // whether a problem here stops the process
};

// Checks that every program of requiredCommands exists in binDir (links
// followed) and has at least one execute bit. A binDir that does not exist
// gives the single error "client tools bin directory not found: <binDir>";
// otherwise each program yields at most one of "client command not found:
// <path>", "cannot stat <path>: <system text>" (the system error stays
// reachable as the cause) or "client command not executable: <path>".
// Empty when all is well.
std::vector<platform::Error> checkBinDir(std::string_view binDir,
                                         std::span<const std::string_view> requiredCommands);

// The results of every engine: PostgreSQL 12 to 18, MySQL, MariaDB, then
// MongoDB, 14 in all. The file system is examined afresh on every call.
// Fails only when the tools directory cannot be located.
platform::Result<std::vector<ToolCheckResult>> CheckAllClientTools();

// Verifies every engine's client programs and logs the outcome through
// logger, each result's lines carrying "db", "version" and "path": INFO
// "client tools verified" for a clean result (only when isShowLogs), else
// one line per problem with "error" (ERROR for PostgreSQL, WARN for the
// others). Ends the process with status 1 after all results when a
// PostgreSQL program is broken, or at once, with one ERROR line "client
// tools directory not found", when the tools directory cannot be located;
// otherwise returns.
void LogAndExitIfClientToolsBroken(const platform::slog::Logger& logger, bool isShowLogs);

}  // namespace tools
