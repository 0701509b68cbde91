#pragma once

// Shared by the tests of this layer: libpq's own account of a connection
// string, and the environment set for one scope.

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform::postgres::layer_test {

// libpq's own complaint about a connection string, from its blocking
// connect, unmasked and without the final newline.
inline std::string LibpqError(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string text = PQerrorMessage(conn);
  PQfinish(conn);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Sets an environment variable (nullptr: unsets it) for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    value ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
  }
  ~ScopedEnv() { old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace platform::postgres::layer_test
