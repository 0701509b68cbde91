#include "internal/config/paths.h"

#include "internal/platform/fs/path.h"
#include "internal/util/logger/logger.h"

namespace config {

SourcePaths sourcePaths(const std::string& cwd) {
  using platform::fs::JoinPath;
  SourcePaths p;
  p.backendRoot = platform::fs::FindUpward(platform::fs::CleanPath(cwd), logger::kRootManifest);
  const std::string parent = platform::fs::ParentDir(p.backendRoot);
  p.envPath = JoinPath({parent, ".env"});
  p.dataFolder = JoinPath({parent, "dumpvault-data", "backups"});
  p.tempFolder = JoinPath({parent, "dumpvault-data", "temp"});
  p.secretKeyPath = JoinPath({parent, "dumpvault-data", "secret.key"});
  p.telemetryInstancePath = JoinPath({parent, "dumpvault-data", "instance.json"});
  return p;
}

}  // namespace config
