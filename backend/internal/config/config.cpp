#include "internal/config/config.h"

#include "internal/config/loader.h"
#include "internal/platform/once/once.h"
#include "internal/util/logger/logger.h"

namespace config {

logger::Logger log;
EnvVariables env;

namespace {

// The loader never returns a failure: every fault ends the process.
platform::Once initEnv([]() -> platform::Result<> {
  loadEnvVariables();
  return {};
});

}  // namespace

void Startup() { log = logger::GetLogger(); }

const EnvVariables& GetEnv() {
  (void)initEnv.Run();
  return env;
}

}  // namespace config
