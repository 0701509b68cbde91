// Temporary stub: the process logger is being written.
#include "internal/util/logger/logger.h"

#include "internal/platform/slog/text_handler.h"

namespace logger {
const Logger& GetLogger() {
  static Logger log(platform::slog::NewTextHandler(platform::slog::NewFdSink(1), {}));
  return log;
}
void ShutdownVictoriaLogs() {}
}  // namespace logger
