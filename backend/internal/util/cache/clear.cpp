#include <cstdint>
#include <functional>
#include <string>

#include "internal/platform/process/signals.h"
#include "internal/util/cache/cache_internal.h"

namespace cache {

using platform::Fail;
using platform::Result;

namespace {

constexpr const char* kScanPattern = "*";
constexpr unsigned kScanBatchSize = 100;

}  // namespace

platform::valkey::Options clientOptions(const ValkeySettings& settings) {
  platform::valkey::Options options;
  options.address = settings.host + ":" + settings.port;
  options.username = settings.username;
  options.password = settings.password;
  if (settings.isSsl) options.tls = platform::valkey::TlsOptions{settings.host, "VALKEY_IS_SSL is set"};
  return options;
}

Result<> scanAllKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit,
                     const std::function<Result<>(const platform::valkey::KeyBatch&)>& onBatch) {
  // One batch for the whole scan: the keys go from each SCAN reply to the
  // caller as one block, in storage that is reused.
  platform::valkey::KeyBatch batch;
  uint64_t cursor = 0;
  for (;;) {
    // Between two commands is the clearing's safe point for an interrupt.
    if (platform::process::Interrupted()) return Fail(platform::process::InterruptedError());
    if (auto r = client.Scan(cursor, kScanPattern, kScanBatchSize, batch, scanLimit); !r) return Fail(r.error());
    if (auto r = onBatch(batch); !r) return r;
    cursor = batch.cursor;
    if (cursor == 0) return {};
  }
}

Result<> clearAllKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit,
                      std::chrono::milliseconds delLimit) {
  return scanAllKeys(client, scanLimit, [&](const platform::valkey::KeyBatch& batch) -> Result<> {
    if (batch.count == 0) return {};
    // A DEL that fails leaves its keys behind: clearing must not report
    // success then. A DEL that deletes nothing (the keys went already) is fine.
    return client.Delete(batch, delLimit);
  });
}

}  // namespace cache
