#pragma once

// The settings loader. Private to package config.

#include "internal/config/config.h"
#include "internal/util/logger/logger.h"

namespace config {

// The package's logger, set by Startup; every line of the loader goes
// through it.
extern logger::Logger log;

// The settings record; only loadEnvVariables writes it.
extern EnvVariables env;

// Fills env from the ".env" file and the environment, checks it and
// completes it with defaults, overrides and derived paths, and runs the
// client tools check. Returns only with env complete; any fault is logged
// once at ERROR and ends the process with status 1.
void loadEnvVariables();

// Removes from the process environment every variable whose value is the
// empty text; failures to remove one are ignored.
void unsetEmptyEnvVars();

}  // namespace config
