#pragma once

// The one rule for a port number written in the settings, shared by every
// client that dials one.

#include <cstdint>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace platform::net {

// Fails with "invalid port <quoted port>" unless port is decimal digits only
// with a value from 1 to 65535: no sign, blank, service name or base prefix.
Result<> CheckPort(std::string_view port);

// The number a port that CheckPort accepts stands for ("05432" is 5432),
// or CheckPort's failure.
Result<uint16_t> PortNumber(std::string_view port);

}  // namespace platform::net
