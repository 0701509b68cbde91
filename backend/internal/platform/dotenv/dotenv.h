#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.h"

namespace platform::dotenv {

// The NAME=VALUE statements of a ".env" text, in file order, with quotes,
// escapes and references resolved. Fails on malformed input.
Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view content);

// Reads the file at path and sets each variable that is not already present
// in the process environment (a variable set to the empty text counts as
// present). A missing, unreadable or malformed file is a failure.
Result<> Load(const std::string& path);

}  // namespace platform::dotenv
