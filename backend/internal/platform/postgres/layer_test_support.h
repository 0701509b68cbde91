#pragma once

// Shared by the tests of this layer: libpq's own account of a connection
// string, and the environment set for one scope.

#include <libpq-fe.h>

#include <string>

#include "testsupport/scoped_env.h"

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

using testsupport::ScopedEnv;

}  // namespace platform::postgres::layer_test
