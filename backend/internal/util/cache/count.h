#pragma once

// Counting the keys that ClearAllCache would delete, without deleting any.

#include <chrono>
#include <cstdint>

#include "internal/platform/errors/error.h"
#include "internal/platform/valkey/valkey.h"

namespace cache {

// The number of keys of database 0 of the configured Valkey server, counted
// with the clearing's own SCAN loop (MATCH * COUNT 100, each SCAN under the
// clearing's time limit) and no DEL. Uses, and on first use creates, the
// process-wide client, failing as ClearAllCache does when it cannot. A key
// the server returns in two batches is counted twice, as the clearing
// would name it in two DELs.
platform::Result<uint64_t> CountAllKeys();

// The same loop on an explicit client, each SCAN under scanLimit. Fails with
// the first failed SCAN or a reply that is not a cursor and a list of keys.
platform::Result<uint64_t> countKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit);

}  // namespace cache
