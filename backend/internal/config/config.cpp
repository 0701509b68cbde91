#include "internal/config/config.h"

#include "internal/config/loader.h"
#include "internal/platform/once/once.h"
#include "internal/platform/process/exit.h"
#include "internal/util/logger/logger.h"

namespace config {

// Process-wide by design: the package's logger, obtained once at start-up
// and used by the loader, and the one settings record every command reads
// through GetEnv after the loader filled it once.
logger::Logger log;
EnvVariables env;

namespace {

// The loader ends the process on every fault it finds; what reaches here
// as a failure is an exception out of it (out of memory, for instance),
// which GetEnv reports the same way.
platform::Once initEnv([]() -> platform::Result<> {
  loadEnvVariables();
  return {};
});

}  // namespace

void Startup() { log = logger::GetLogger(); }

const EnvVariables& GetEnv() {
  if (auto r = initEnv.Run(); !r) {
    if (!log) log = logger::GetLogger();
    log.Error("failed to load settings", {{"error", r.error()}});
    platform::process::Exit(1);
  }
  return env;
}

}  // namespace config
