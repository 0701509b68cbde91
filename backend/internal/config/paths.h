#pragma once

// Paths of the loader: the working directory, the source root found by
// walking upward, the ".env" file and the derived data paths. Private to
// package config.

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace config {

// The root build manifest whose directory is the backend's source root.
inline constexpr std::string_view kRootManifest = "CMakePresets.json";

// Lexically cleaned path: no doubled separators, no "." elements, ".."
// resolved against the element before it (at the root it stays the root),
// no trailing separator; "" becomes ".".
std::string cleanPath(std::string_view path);

// The path without its last element, cleaned: "/a/b" gives "/a", "a" and
// "." give ".", "/" gives "/".
std::string parentDir(std::string_view path);

// The elements joined with "/" and cleaned; empty elements are skipped.
std::string joinPath(std::initializer_list<std::string_view> elements);

// The current working directory: PWD when it is absolute and names the
// current directory (same device and inode), else the system's answer.
// Fails when neither works, e.g. after the directory was removed.
platform::Result<std::string> currentWorkingDirectory();

// The first directory, from start upward, that holds kRootManifest (its
// file status can be read); the directory where the walk could climb no
// further when none does.
std::string findBackendRoot(const std::string& start);

// Everything the loader derives from the source root.
struct SourcePaths {
  std::string backendRoot;
  std::string envPath;  // ".env" in the parent of backendRoot
  std::string dataFolder;  // dumpvault-data/backups in that parent
  std::string tempFolder;  // dumpvault-data/temp
  std::string secretKeyPath;  // dumpvault-data/secret.key
  std::string telemetryInstancePath;  // dumpvault-data/instance.json
};

// The paths for a walk that starts at cwd. Computes only: nothing on disk
// is created or checked beyond the walk's look for the manifest.
SourcePaths sourcePaths(const std::string& cwd);

}  // namespace config
