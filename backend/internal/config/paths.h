#pragma once

// The data paths the loader derives from the source tree. Private to
// package config.

#include <string>

#include "internal/platform/fs/source_tree.h"

namespace config {

// Everything the loader derives from the source tree.
struct SourcePaths {
  std::string backendRoot;
  std::string envPath;  // ".env" in the parent of backendRoot
  std::string dataFolder;  // dumpvault-data/backups in that parent
  std::string tempFolder;  // dumpvault-data/temp
  std::string secretKeyPath;  // dumpvault-data/secret.key
  std::string telemetryInstancePath;  // dumpvault-data/instance.json
};

// The paths of tree. Computes only: nothing on disk is created or checked.
SourcePaths sourcePaths(const platform::fs::SourceTree& tree);

}  // namespace config
