#include "internal/util/cache/cache.h"

#include "internal/config/config.h"
#include "internal/platform/once/once.h"
#include "internal/util/cache/cache_internal.h"
#include "internal/util/cache/utils.h"

namespace cache {

using platform::Fail;
using platform::Result;
using platform::valkey::Client;

namespace {

// The one client of the process, shared by every caller of getCache:
// written once by the body of initCache and kept until the process ends. It
// is never deleted: a client torn down among the exit handlers could outlive
// the TLS library it uses.
Client* valkeyClient = nullptr;

ValkeySettings valkeySettings(const config::EnvVariables& env) {
  return {env.ValkeyHost, env.ValkeyPort, env.ValkeyUsername, env.ValkeyPassword, env.ValkeyIsSsl};
}

platform::Once initCacheOnce([]() -> Result<> {
  auto client = Client::Connect(clientOptions(valkeySettings(config::GetEnv())));
  if (!client) return Fail(client.error());
  valkeyClient = client->release();
  return {};
});

}  // namespace

Result<> initCache() { return initCacheOnce.Run(); }

Result<Client*> getCache() {
  if (auto r = initCache(); !r) return Fail(r.error());
  return valkeyClient;
}

Result<> ClearAllCache() {
  auto client = getCache();
  if (!client) return Fail(client.error());
  CacheUtil<std::string> util = NewCacheUtil<std::string>(*client, "");
  return clearAllKeys(*util.client, kScanTimeout, util.timeout);
}

}  // namespace cache
