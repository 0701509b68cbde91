#pragma once

#include "internal/platform/slog/slog.h"

namespace logger {

using Logger = platform::slog::Logger;

// Returns the process logger, building it on the first call: seeds the
// environment from ".env", decides whether records are also shipped to
// VictoriaLogs, and logs "Text structured logger initialized" and
// "VictoriaLogs enabled"/"VictoriaLogs disabled". Safe from any thread.
const Logger& GetLogger();

// Stops the VictoriaLogs writer, if there is one, waiting at most about five
// seconds for queued records to be delivered. Runs once; later calls return
// at once.
void ShutdownVictoriaLogs();

}  // namespace logger
