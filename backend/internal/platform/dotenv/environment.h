#pragma once

// Setting many variables at once. Part of the ".env" reader.

#include <string>
#include <utility>
#include <vector>

namespace platform::dotenv {

// Sets each NAME=VALUE whose name is not present in the process
// environment (a variable set to the empty text is present); the names are
// distinct. The environment is replaced by a new array in one store, and
// no earlier array is freed, so a thread reading the environment meanwhile
// sees the old or the new one. Not safe against concurrent changes of the
// environment.
void SetMissing(const std::vector<std::pair<std::string, std::string>>& statements);

}  // namespace platform::dotenv
