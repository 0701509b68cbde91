#pragma once

// Paths of the loader: the source root found by walking upward, the ".env"
// file and the derived data paths. Private to package config.

#include <string>

namespace config {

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
