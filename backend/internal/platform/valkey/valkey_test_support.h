#pragma once

// Shared by the client's tests.

#include <string>

#include "internal/platform/valkey/valkey.h"

namespace platform::valkey {

// Options for a plain TCP connection to address; AUTH only with a password.
inline Options at(const std::string& address, const std::string& username = "", const std::string& password = "") {
  Options options;
  options.address = address;
  options.username = username;
  options.password = password;
  return options;
}

}  // namespace platform::valkey
