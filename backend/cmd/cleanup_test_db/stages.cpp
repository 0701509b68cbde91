// Temporary stub: the PostgreSQL stages are being written.
#include "cmd/cleanup_test_db/stages.h"

namespace cleanup {
Result<> resetMetadataDb(const Logger&, const config::EnvVariables&) {
  return platform::Fail("metadata database reset is not built yet");
}
Result<> resetOnePostgresContainer(const Logger&, std::string_view, std::string_view, std::string_view) {
  return platform::Fail("test instance reset is not built yet");
}
}  // namespace cleanup
