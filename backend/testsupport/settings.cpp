/*
 * Builds the settings map in layers, from fixed values and the caller's choices through the
 * per-key ports to the optional password, with a later layer replacing an earlier one under the
 * same key.
 */
#include "testsupport/settings.h"

#include <stdexcept>

#include "internal/config/instances.h"

namespace testsupport {

Settings PassingSettings(const SettingsChoices& choices) {
  // The loops below index the port lists by the key tables, so a shorter list would be read past
  // its end.
  if (choices.instancePorts.size() != config::kTestInstances.size() || choices.servicePorts.size() != kServicePortKeys.size())
    throw std::invalid_argument("PassingSettings: one port per instance and per service is needed");
  Settings s = {
      {"ENV_MODE", "development"},
      {"DATABASE_DSN", choices.databaseDsn},
      {"TEST_DATABASE_DSN", choices.metadataDsn},
      {"VALKEY_HOST", "127.0.0.1"},
      {"VALKEY_PORT", choices.valkeyPort},
      {"VALKEY_PASSWORD", choices.valkeyPassword},
  };
  for (size_t i = 0; i < config::kTestInstances.size(); ++i) s[config::kTestInstances[i].portKey] = choices.instancePorts[i];
  for (size_t i = 0; i < kServicePortKeys.size(); ++i) s[kServicePortKeys[i]] = choices.servicePorts[i];
  if (choices.instancePassword) {
    s["TEST_LOCALHOST"] = "127.0.0.1";
    s["TEST_POSTGRES_PASSWORD"] = *choices.instancePassword;
  }
  // An entry here can replace or blank a key set above, but not remove it.
  for (const auto& [key, value] : choices.more) s[key] = value;
  return s;
}

}  // namespace testsupport
