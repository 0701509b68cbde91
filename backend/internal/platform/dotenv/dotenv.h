#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.h"

namespace platform::dotenv {

// The NAME=VALUE statements of a ".env" text with quotes, escapes and
// references resolved. Each name appears once, at the place of its first
// statement, with the value of its last one. References ($NAME, ${NAME})
// see only earlier statements of the same text, never the process
// environment. In double quotes the escapes are applied first and the
// references expanded after. Fails on malformed input with
// `unexpected character "c" in variable name on line N` (c a blank, a line
// end or a character no name may hold; N the 1-based line it stands on, a
// line end counting to the line it ends), `unexpected end of input after
// variable name on line N`, `unterminated quoted value NAME`, or `value of
// NAME too long` for a value longer than 1 MiB after expansion. No failure
// shows more of the text than that one character, so a value never reaches
// it.
Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view content);

// Reads the file at path and sets each variable that is not already present
// in the process environment (a variable set to the empty text counts as
// present). A missing, unreadable or malformed file is a failure, and a
// malformed one sets nothing; so is anything but a regular file (after
// symbolic links), `open PATH: not a regular file`, which is never opened
// for reading. Not safe against concurrent changes of the environment.
Result<> Load(const std::string& path);

}  // namespace platform::dotenv
