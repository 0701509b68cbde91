#pragma once

// Changing many variables at once. Part of the ".env" reader.
//
// Each change replaces the environment by a new array in one store, and
// no earlier array is freed or written again, so a thread reading the
// environment meanwhile (getenv, and libc's own readers such as the
// resolver) sees the old or the new one, whole. None of them is safe
// against concurrent changes of the environment.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::dotenv {

// Sets each NAME=VALUE whose name is not present in the process
// environment (a variable set to the empty text is present); the names are
// distinct.
void SetMissing(const std::vector<std::pair<std::string, std::string>>& statements);

// Removes every entry of each of names from the process environment; a
// name that is not there is no fault. Nothing changes when none is there.
void Unset(std::initializer_list<std::string_view> names);

// Removes every entry of each name that has an entry with the empty value
// (an entry without "=" stays), as unsetenv would remove it.
void UnsetEmpty();

}  // namespace platform::dotenv
