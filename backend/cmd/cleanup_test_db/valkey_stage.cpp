// Stage 1: every key of the cache's database 0 is deleted.

#include "cmd/cleanup_test_db/stages.h"
#include "internal/util/cache/cache.h"

namespace cleanup {

Result<> resetValkey(const Logger& log) {
  log.Info("resetting Valkey");
  if (auto r = cache::ClearAllCache(); !r) return platform::Wrapf(kClearCacheStep, r.error());
  log.Info("Valkey reset complete");
  return {};
}

}  // namespace cleanup
