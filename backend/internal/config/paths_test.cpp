#include "internal/config/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/fs/source_tree.h"
#include "testsupport/process.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// The walk over real directories: the manifest above the start, in it, and
// nowhere up to the root (the temp dir is assumed to have no manifest
// above it, as on any machine that builds this tree only below it).
TEST(ConfigPaths, SourceRootWalk) {
  testsupport::TempDir tmp;
  const std::string root = fs::canonical(tmp.Path()).string();
  testsupport::WriteFile(fs::path(root) / "src/app/backend" / platform::fs::kRootManifest, "{}");
  fs::create_directories(fs::path(root) / "src/app/backend/cmd/x");
  fs::create_directories(fs::path(root) / "elsewhere/deep");
  // A dangling link does not count: its file status cannot be read.
  fs::create_symlink(fs::path(root) / "missing", fs::path(root) / "elsewhere/deep" / platform::fs::kRootManifest);

  struct Case {
    std::string cwd;
    std::vector<std::string> want;  // backendRoot, envPath, the four derived paths
  };
  const std::string app = root + "/src/app";
  const std::vector<std::string> inApp = {app + "/backend", app + "/.env",
                                          app + "/dumpvault-data/backups", app + "/dumpvault-data/temp",
                                          app + "/dumpvault-data/secret.key", app + "/dumpvault-data/instance.json"};
  const Case cases[] = {
      {app + "/backend/cmd/x", inApp},
      {app + "/backend", inApp},
      {app + "/backend/cmd/x/", inApp},
      {root + "/elsewhere/deep",
       {"/", "/.env", "/dumpvault-data/backups", "/dumpvault-data/temp", "/dumpvault-data/secret.key",
        "/dumpvault-data/instance.json"}},
  };
  for (const Case& c : cases) {
    SourcePaths p = sourcePaths(platform::fs::FindSourceTree(c.cwd));
    std::vector<std::string> got = {p.backendRoot, p.envPath, p.dataFolder,
                                    p.tempFolder,  p.secretKeyPath, p.telemetryInstancePath};
    EXPECT_EQ(got, c.want) << c.cwd;
  }
}

TEST(ConfigPaths, RemovedWorkingDirectoryUsesDot) {
  testsupport::TempDir tmp;
  const fs::path gone = tmp.Path() / "gone";
  fs::create_directories(gone);
  testsupport::InDirectory in(gone, gone.c_str());
  fs::remove(gone);
  platform::fs::LocatedSourceTree located = platform::fs::LocateSourceTree();
  ASSERT_TRUE(located.cwdError.has_value());
  EXPECT_EQ(located.cwdError->Text(), "getcwd: No such file or directory");
  SourcePaths p = sourcePaths(located.tree);
  std::vector<std::string> got = {p.backendRoot, p.envPath, p.dataFolder,
                                  p.tempFolder,  p.secretKeyPath, p.telemetryInstancePath};
  EXPECT_EQ(got, (std::vector<std::string>{".", ".env", "dumpvault-data/backups", "dumpvault-data/temp",
                                           "dumpvault-data/secret.key", "dumpvault-data/instance.json"}));
}

}  // namespace
}  // namespace config
