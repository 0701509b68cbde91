// Temporary stub: the Valkey client is being written.
#include "internal/util/cache/cache.h"

namespace cache {
platform::Result<> ClearAllCache() { return platform::Fail("Valkey cache clearing is not built yet"); }
}  // namespace cache
