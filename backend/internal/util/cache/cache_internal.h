#pragma once

// Internal to the cache package: for its own sources, its tests and the
// clearing benchmark; other packages include cache.h. These are the parts
// below ClearAllCache and CountAllKeys, apart so that they can be driven
// with an explicit client and shorter time limits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/platform/errors/error.h"
#include "internal/platform/valkey/valkey.h"

namespace cache {

// The time limit of each SCAN call while clearing.
inline constexpr std::chrono::milliseconds kScanTimeout = std::chrono::seconds(30);

// The Valkey settings the clearing needs, taken from the settings record
// (VALKEY_HOST, VALKEY_PORT, VALKEY_USERNAME, VALKEY_PASSWORD, VALKEY_IS_SSL).
struct ValkeySettings {
  std::string host;
  std::string port;
  std::string username;
  std::string password;
  bool isSsl = false;
};

// The client options for the settings: the one address host + ":" + port
// as they are, the user name and password, and TLS verified against host
// only when isSsl is set (a handshake without answer then names
// VALKEY_IS_SSL).
platform::valkey::Options clientOptions(const ValkeySettings& settings);

// Scans every key of the client's database: SCAN from cursor 0 with MATCH *
// COUNT 100, each under scanLimit, handing each batch (empty ones too) to
// onBatch before the next SCAN goes out, until the cursor comes back as 0.
// Returns the first failure unchanged: a failed SCAN, a SCAN reply that is
// not a cursor and a list of keys, or onBatch's own error. After an
// interrupt it fails with "interrupted" before the next SCAN.
platform::Result<> scanAllKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit,
                               const std::function<platform::Result<>(const platform::valkey::KeyBatch&)>& onBatch);

// Deletes every key of the client's database: SCAN from cursor 0 with
// MATCH * COUNT 100, each under scanLimit, then one DEL of each non-empty
// batch under delLimit, until the cursor comes back as 0. Returns the first
// failure unchanged: a failed SCAN or DEL (error reply, lost connection,
// time-out) or a SCAN reply that is not a cursor and a list of keys.
platform::Result<> clearAllKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit,
                                std::chrono::milliseconds delLimit);

// The clearing's SCAN loop on an explicit client, counting the keys and
// deleting none, each SCAN under scanLimit. Fails with the first failed
// SCAN or a reply that is not a cursor and a list of keys.
platform::Result<uint64_t> countKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit);

// Creates the process-wide client from the settings at the first call; a
// creation failure is kept and returned by every later call.
platform::Result<> initCache();

// The process-wide client, created on first use, or the creation failure.
platform::Result<platform::valkey::Client*> getCache();

}  // namespace cache
