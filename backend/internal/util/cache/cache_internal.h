#pragma once

// The parts of the cache package below ClearAllCache, apart so that they can
// be driven with an explicit client and shorter time limits.

#include <chrono>

#include "internal/config/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/valkey/valkey.h"

namespace cache {

// The time limit of each SCAN call while clearing.
inline constexpr std::chrono::milliseconds scanTimeout = std::chrono::seconds(30);

// The client options for the settings: the one address ValkeyHost + ":" +
// ValkeyPort as they are, the user name and password, and TLS verified
// against ValkeyHost only when ValkeyIsSsl is set.
platform::valkey::Options clientOptions(const config::EnvVariables& env);

// Deletes every key of the client's database: SCAN from cursor 0 with
// MATCH * COUNT 100, each under scanLimit, then one DEL of each non-empty
// batch under delLimit, until the cursor comes back as 0. Returns the first
// failure unchanged: a failed SCAN or DEL (error reply, lost connection,
// time-out) or a SCAN reply that is not a cursor and a list of keys.
platform::Result<> clearAllKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit,
                                std::chrono::milliseconds delLimit);

// Creates the process-wide client from the settings at the first call; a
// creation failure is kept and returned by every later call.
platform::Result<> initCache();

// The process-wide client, created on first use, or the creation failure.
platform::Result<platform::valkey::Client*> getCache();

}  // namespace cache
