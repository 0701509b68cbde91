#pragma once

// Locating the bundled client tools tree, assets/tools/x64, and the path
// helpers the bin-directory computations share.

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace tools {

// The absolute path of the tools directory: the first assets/tools/x64 that
// is a directory, in the working directory or one of its ancestors. The walk
// runs at the first call only; every later call (from any thread) returns
// the same path, or the same failure: "could not get cwd: <system text>" or
// "could not locate assets/tools/x64 starting from <cwd>".
const platform::Result<std::string>& AssetsToolsDir();

// The walk itself, from cwd (an absolute path) up to the file-system root,
// which is examined last. Symbolic links are followed; a candidate that is
// not a directory, or whose status cannot be read, is passed over.
platform::Result<std::string> locateAssetsToolsDir(std::string_view cwd);

// The working directory: PWD when it is absolute and names the current
// directory (so a path reached through a symbolic link keeps its spelling),
// otherwise what the operating system reports.
platform::Result<std::string> currentWorkingDirectory();

// The lexically shortest path equal to p: no doubled separators, no "." and
// no ".." elements (".." at the root stays at the root), no trailing
// separator. An empty p gives ".".
std::string cleanPath(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// p without its last element, cleaned; "/" for "/" itself.
std::string parentDir(std::string_view p);

}  // namespace tools
