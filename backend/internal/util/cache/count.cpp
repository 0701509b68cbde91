// Counting the keys that ClearAllCache would delete, without deleting any.

#include "internal/util/cache/cache.h"
#include "internal/util/cache/cache_internal.h"

namespace cache {

using platform::Fail;
using platform::Result;

Result<uint64_t> countKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit) {
  uint64_t count = 0;
  auto r = scanAllKeys(client, scanLimit, [&](const platform::valkey::KeyBatch& batch) -> Result<> {
    // Runs once for each batch, so batches of 1, 0 and 2 keys give 3.
    count += batch.count;
    return {};
  });
  // A failure in a later round discards the partial count.
  if (!r) return Fail(r.error());
  return count;
}

Result<uint64_t> CountAllKeys() {
  auto client = getCache();
  // Without a client there is nothing to dereference below, so the creation failure is returned
  // first.
  if (!client) return Fail(client.error());
  return countKeys(**client, kScanTimeout);
}

}  // namespace cache
