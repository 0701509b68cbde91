#pragma once

// The cleanup stages and the SQL they issue.

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/slog/slog.h"

namespace cleanup {

using platform::Result;
using platform::slog::Logger;

// Stage 2: drops and recreates the metadata database named by
// env.DatabaseDsn, connected to the maintenance database "postgres".
Result<> resetMetadataDb(const Logger& log, const config::EnvVariables& env);

// Resets one test PostgreSQL instance reached at host:port as "testuser":
// leftover replication slots, every user database (then an empty
// "testdb"), every role but postgres, testuser and the built-in ones.
Result<> resetOnePostgresContainer(const Logger& log, std::string_view host, std::string_view label,
                                   std::string_view port);

}  // namespace cleanup
