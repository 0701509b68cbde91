// Temporary stub: the ".env" reader is being written.
#include "internal/platform/dotenv/dotenv.h"

namespace platform::dotenv {
Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view) { return Fail("not built yet"); }
Result<> Load(const std::string&) { return Fail("not built yet"); }
}  // namespace platform::dotenv
