#pragma once

// Lexical path handling ("/" separators) and the walks over the file system
// that the loader, the logger and the tools check share.

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace platform::fs {

// The lexically shortest path equal to p: no doubled separators, no "."
// elements, ".." resolved against the element before it (at the root it
// stays the root; a relative path keeps a leading ".."), no trailing
// separator. "" gives ".".
std::string CleanPath(std::string_view p);

// p without its last element, cleaned: "/a/b" gives "/a", "a" and "." give
// ".", "/" gives "/".
std::string ParentDir(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The working directory: PWD when it is absolute and names the current
// directory (same device and inode, so a path reached through a symbolic
// link keeps its spelling), otherwise what the operating system reports.
// The error is the system's bare text (e.g. after the directory was removed).
Result<std::string> WorkingDirectory();

// The first directory, from start upward, that holds an entry named name
// (any kind of entry; its status can be read, following links); when none
// does, the directory where the walk could climb no further ("/", or "."
// for a walk that started at ".").
std::string FindUpward(const std::string& start, std::string_view name);

}  // namespace platform::fs
