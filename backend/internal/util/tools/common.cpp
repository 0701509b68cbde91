// Temporary stub: the client tools verification is being written.
#include "internal/util/tools/common.h"

namespace tools {
void LogAndExitIfClientToolsBroken(const platform::slog::Logger&, bool) {}
}  // namespace tools
