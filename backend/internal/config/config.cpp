// Temporary stub: the settings loader is being written.
#include "internal/config/config.h"

namespace config {
namespace {
EnvVariables env;
}
void Startup() {}
const EnvVariables& GetEnv() { return env; }
}  // namespace config
