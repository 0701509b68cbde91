#pragma once

// The cache package's record of one use of the cache, part of its interface
// with cache.h.

#include <chrono>
#include <string>

#include "internal/platform/valkey/valkey.h"

namespace cache {

// The time limit of one cache command.
inline constexpr std::chrono::milliseconds DefaultCacheTimeout = std::chrono::seconds(10);
// How long a cached value lives; clearing does not use it.
inline constexpr std::chrono::milliseconds DefaultCacheExpiry = std::chrono::minutes(10);

// A client paired with the settings of one use of the cache, for values of
// type T. The client is borrowed: the record never owns or closes it.
template <class T>
struct CacheUtil {
  platform::valkey::Client* client = nullptr;
  std::string prefix;
  std::chrono::milliseconds timeout = DefaultCacheTimeout;  // limit of one command
  std::chrono::milliseconds expiry = DefaultCacheExpiry;
};

// A CacheUtil with the given client and key prefix and the default time
// limit and expiry.
template <class T>
CacheUtil<T> NewCacheUtil(platform::valkey::Client* client, std::string prefix) {
  return CacheUtil<T>{client, std::move(prefix), DefaultCacheTimeout, DefaultCacheExpiry};
}

}  // namespace cache
