#pragma once

// The cache package's interface to the rest of the backend, with utils.h
// (the CacheUtil record). What only the package itself, its tests and the
// clearing benchmark use is in cache_internal.h.

#include <cstdint>

#include "internal/platform/errors/error.h"

namespace cache {

// Deletes every key of database 0 of the configured Valkey server, creating
// the process-wide client on first use. Returns the first failure.
platform::Result<> ClearAllCache();

// The number of keys of database 0 of the configured Valkey server, counted
// with the clearing's own SCAN loop (MATCH * COUNT 100, each SCAN under the
// clearing's time limit) and no DEL. Uses, and on first use creates, the
// process-wide client, failing as ClearAllCache does when it cannot. A key
// the server returns in two batches is counted twice, as the clearing
// would name it in two DELs.
platform::Result<uint64_t> CountAllKeys();

}  // namespace cache
