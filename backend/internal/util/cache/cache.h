#pragma once

#include "internal/platform/errors/error.h"

namespace cache {

// Deletes every key of database 0 of the configured Valkey server, creating
// the process-wide client on first use. Returns the first failure.
platform::Result<> ClearAllCache();

}  // namespace cache
