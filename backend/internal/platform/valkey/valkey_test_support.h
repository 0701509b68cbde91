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

// Replaces every "{addr}" in text by addr.
inline std::string withAddress(std::string text, const std::string& addr) {
  for (size_t at = text.find("{addr}"); at != std::string::npos; at = text.find("{addr}")) text.replace(at, 6, addr);
  return text;
}

}  // namespace platform::valkey
