#pragma once

// Locating the bundled client tools tree, assets/tools/x64.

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

// The tools directory joined with the given elements (cleaned), or the
// failure to locate the tools directory.
platform::Result<std::string> toolsPath(std::initializer_list<std::string_view> elements);

}  // namespace tools
