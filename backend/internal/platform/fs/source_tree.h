#pragma once

// The backend's source tree as every command finds it from its working
// directory: the first directory upward that holds the root build manifest
// is the backend root, and the ".env" file is in its parent.

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace platform::fs {

// The root build manifest: the directory that holds it is the backend root.
inline constexpr std::string_view kRootManifest = "CMakePresets.json";

struct SourceTree {
  std::string backendRoot;  // holds kRootManifest, or where the walk ended ("/", or "." from ".")
  std::string repoRoot;     // the parent of backendRoot
  std::string envPath;      // ".env" in repoRoot
};

// The tree for a walk that starts at start, cleaned first (see FindUpward).
// Only the status of each candidate manifest is read.
SourceTree FindSourceTree(std::string_view start);

// The tree found from the working directory. When the working directory
// cannot be read (it was removed, for instance) the walk starts at "."
// instead, and cwdError says why, "getcwd: <system text>", for the caller
// to report as it reports things.
struct LocatedSourceTree {
  SourceTree tree;
  std::optional<Error> cwdError;
};
LocatedSourceTree LocateSourceTree();

}  // namespace platform::fs
