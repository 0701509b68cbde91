#pragma once

// Connection strings read as libpq reads them, and rewritten.

#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace platform::postgres {

struct RewrittenDsn {
  std::string origDbName;  // the database the connection string named
  std::string rewritten;   // the same string naming newDbName instead
};

// Reads a key=value connection string the way libpq does (blanks around
// "=", single-quoted values with backslash escapes) and replaces the value
// of every "dbname" parameter with newDbName. The other parameters are
// kept as written, in their order, joined by single spaces. origDbName is
// the value of the last dbname parameter. Fails with "invalid DSN token"
// for a parameter without "=" or an unterminated quote, and with "DSN
// missing dbname" when there is no dbname or the last one is empty; a
// string libpq would read as a URL ("postgresql://", "postgres://") fails
// with "a URL is not supported, write it as key=value pairs". The errors
// never quote the string: it holds the password.
Result<RewrittenDsn> RewriteDbName(std::string_view dsn, std::string_view newDbName);

}  // namespace platform::postgres
