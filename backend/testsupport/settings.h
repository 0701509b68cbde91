#pragma once

// Settings that pass the loader, for the tests that run the built command
// or config_probe: what they all need is written here once, and each
// caller says what it wants different.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/instances.h"

namespace testsupport {

// Setting name to value, the way a child's environment or a ".env" holds them.
using Settings = std::map<std::string, std::string>;

// The port settings a testing run requires, in the order the loader checks
// them: those of the test instances in table order, then those of the
// object stores and the NAS (kServicePortKeys).
inline const std::vector<std::string> kServicePortKeys = {"TEST_MINIO_PORT", "TEST_MINIO_CONSOLE_PORT",
                                                          "TEST_AZURITE_BLOB_PORT", "TEST_NAS_PORT"};
inline const std::vector<std::string> kRequiredTestPorts = [] {
  std::vector<std::string> keys;
  for (const config::TestInstance& instance : config::kTestInstances) keys.push_back(instance.portKey);
  keys.insert(keys.end(), kServicePortKeys.begin(), kServicePortKeys.end());
  return keys;
}();

// What the users of PassingSettings choose for themselves.
struct SettingsChoices {
  std::string databaseDsn;     // DATABASE_DSN
  std::string metadataDsn;     // TEST_DATABASE_DSN
  std::string valkeyPort;      // VALKEY_PORT, on VALKEY_HOST 127.0.0.1
  std::string valkeyPassword;  // VALKEY_PASSWORD
  std::vector<std::string> instancePorts;  // one per test instance, in table order
  std::vector<std::string> servicePorts = {"9000", "9001", "10000", "7006"};  // one per kServicePortKeys
  // TEST_POSTGRES_PASSWORD, with TEST_LOCALHOST 127.0.0.1; both unset when none.
  std::optional<std::string> instancePassword;
  Settings more;  // set last, over anything above
};

// Settings that pass the loader in testing mode (ENV_MODE development)
// with the choices made. Throws std::invalid_argument when a port list
// does not have one value per key.
Settings PassingSettings(const SettingsChoices& choices);

}  // namespace testsupport
