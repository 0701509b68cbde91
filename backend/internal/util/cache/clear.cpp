#include <cstdint>
#include <string>

#include "internal/util/cache/cache_internal.h"

namespace cache {

using platform::Fail;
using platform::Result;

namespace {

constexpr const char* scanPattern = "*";
constexpr unsigned scanBatchSize = 100;

}  // namespace

platform::valkey::Options clientOptions(const config::EnvVariables& env) {
  platform::valkey::Options options;
  options.address = env.ValkeyHost + ":" + env.ValkeyPort;
  options.username = env.ValkeyUsername;
  options.password = env.ValkeyPassword;
  if (env.ValkeyIsSsl) options.tls = platform::valkey::TlsOptions{env.ValkeyHost};
  return options;
}

Result<> clearAllKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit,
                      std::chrono::milliseconds delLimit) {
  // One batch for the whole scan: the keys go from each SCAN reply to its DEL
  // as one block, in storage that is reused.
  platform::valkey::KeyBatch batch;
  uint64_t cursor = 0;
  for (;;) {
    if (auto r = client.Scan(cursor, scanPattern, scanBatchSize, batch, scanLimit); !r) return Fail(r.error());
    if (batch.count > 0) {
      // A DEL that fails leaves its keys behind: clearing must not report
      // success then. A DEL that deletes nothing (the keys went already) is fine.
      if (auto r = client.Delete(batch, delLimit); !r) return Fail(r.error());
    }
    cursor = batch.cursor;
    if (cursor == 0) return {};
  }
}

}  // namespace cache
