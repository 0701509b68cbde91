#pragma once

#include "internal/platform/slog/slog.h"

namespace tools {

// Verifies every engine's client programs and logs the outcome through
// logger (success lines only when isShowLogs). Ends the process with
// status 1 when a PostgreSQL program is broken or the tools directory
// cannot be located; otherwise returns.
void LogAndExitIfClientToolsBroken(const platform::slog::Logger& logger, bool isShowLogs);

}  // namespace tools
