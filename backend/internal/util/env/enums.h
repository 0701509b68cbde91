#pragma once

#include <string>

namespace env_utils {

// The deployment mode; the loader accepts exactly "development" and
// "production".
using EnvMode = std::string;

}  // namespace env_utils
