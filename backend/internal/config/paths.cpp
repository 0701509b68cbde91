/*
 * Copies the backend root and env path of a source tree as located and joins the data paths under
 * repoRoot, so they lie beside the backend directory, not inside it.
 */
#include "internal/config/paths.h"

#include "internal/platform/fs/path.h"

namespace config {

SourcePaths sourcePaths(const platform::fs::SourceTree& tree) {
  using platform::fs::JoinPath;
  SourcePaths p;
  p.backendRoot = tree.backendRoot;
  p.envPath = tree.envPath;
  p.dataFolder = JoinPath({tree.repoRoot, "dumpvault-data", "backups"});
  p.tempFolder = JoinPath({tree.repoRoot, "dumpvault-data", "temp"});
  p.secretKeyPath = JoinPath({tree.repoRoot, "dumpvault-data", "secret.key"});
  p.telemetryInstancePath = JoinPath({tree.repoRoot, "dumpvault-data", "instance.json"});
  return p;
}

}  // namespace config
