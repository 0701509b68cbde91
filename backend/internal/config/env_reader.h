#pragma once

// The environment reader: fills EnvVariables from environment variables by
// key and type, in declared order. Private to package config.

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/fields.h"
#include "internal/platform/errors/error.h"

namespace config {

// Every field of EnvVariables, in declared order: kEnvFields.
std::span<const EnvField> envFields();

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false; any other text fails.
platform::Result<bool> parseBool(std::string_view text);

// A signed 64-bit integer: optional sign, then 0x/0X (hexadecimal), 0o/0O
// or a bare leading 0 (octal), 0b/0B (binary) or decimal digits; a single
// underscore may stand between digits or after the prefix. Malformed or
// out-of-range text fails.
platform::Result<int64_t> parseInt64(std::string_view text);

// Visits the fields with a key in declared order; a present variable is
// converted by the field's type (texts unchanged) and stored, an absent one
// leaves the field as it is. The first failed conversion ends the reading
// with "parsing field <name> env <key>: <what was wrong>".
platform::Result<> readEnvVariables(EnvVariables& env);

}  // namespace config
