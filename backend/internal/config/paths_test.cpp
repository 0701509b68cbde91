#include "internal/config/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace config {
namespace {

namespace fs = std::filesystem;

TEST(ConfigPaths, CleanParentJoin) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},       {".", "."},     {"/", "/"},          {"//a//b/", "/a/b"},   {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"}, {"/..", "/"}, {"/../a", "/a"},     {"a/../..", ".."},     {"./a", "a"},
      {"a/b/../../c", "c"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(cleanPath(in), want) << in;
  const std::pair<const char*, const char*> parent[] = {
      {"/src/app/backend", "/src/app"}, {"/a", "/"}, {"/", "/"}, {".", "."}, {"a", "."}, {"a/b", "a"},
  };
  for (const auto& [in, want] : parent) EXPECT_EQ(parentDir(in), want) << in;
  EXPECT_EQ(joinPath({"/", ".env"}), "/.env");
  EXPECT_EQ(joinPath({".", ".env"}), ".env");
  EXPECT_EQ(joinPath({"/src/app/", "dumpvault-data", "backups"}), "/src/app/dumpvault-data/backups");
}

// The walk over real directories: the manifest above the start, in it, and
// nowhere up to the root (the temp dir is assumed to have no manifest
// above it, as on any machine that builds this tree only below it).
TEST(ConfigPaths, SourceRootWalk) {
  testsupport::TempDir tmp;
  const std::string root = fs::canonical(tmp.Path()).string();
  testsupport::WriteFile(fs::path(root) / "src/app/backend" / kRootManifest, "{}");
  fs::create_directories(fs::path(root) / "src/app/backend/cmd/x");
  fs::create_directories(fs::path(root) / "elsewhere/deep");
  // A dangling link does not count: its file status cannot be read.
  fs::create_symlink(fs::path(root) / "missing", fs::path(root) / "elsewhere/deep" / kRootManifest);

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
    SourcePaths p = sourcePaths(c.cwd);
    std::vector<std::string> got = {p.backendRoot, p.envPath, p.dataFolder,
                                    p.tempFolder,  p.secretKeyPath, p.telemetryInstancePath};
    EXPECT_EQ(got, c.want) << c.cwd;
  }
}

// Runs body with the working directory and PWD changed, restoring both.
class InDirectory {
 public:
  InDirectory(const fs::path& dir, const char* pwd) : saved_(fs::current_path()) {
    const char* old = std::getenv("PWD");
    if (old) savedPwd_ = old;
    fs::current_path(dir);
    if (pwd) setenv("PWD", pwd, 1);
    else unsetenv("PWD");
  }
  ~InDirectory() {
    fs::current_path(saved_);
    if (savedPwd_) setenv("PWD", savedPwd_->c_str(), 1);
    else unsetenv("PWD");
  }

 private:
  fs::path saved_;
  std::optional<std::string> savedPwd_;
};

TEST(ConfigPaths, WorkingDirectory) {
  testsupport::TempDir tmp;
  const std::string root = fs::canonical(tmp.Path()).string();
  fs::create_directories(root + "/real/dir");
  fs::create_directories(root + "/other");
  fs::create_symlink(root + "/real", root + "/link");
  struct Case {
    const char* name;
    std::optional<std::string> pwd;
    std::string want;
  };
  const Case cases[] = {
      {"PWD through a link names the directory", root + "/link/dir", root + "/link/dir"},
      {"PWD not clean", root + "//link/./dir/", root + "/link/dir"},
      {"PWD relative", std::string("real/dir"), root + "/real/dir"},
      {"PWD another directory", root + "/other", root + "/real/dir"},
      {"PWD missing directory", root + "/gone", root + "/real/dir"},
      {"no PWD", std::nullopt, root + "/real/dir"},
  };
  for (const Case& c : cases) {
    InDirectory in(root + "/real/dir", c.pwd ? c.pwd->c_str() : nullptr);
    auto got = currentWorkingDirectory();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ConfigPaths, RemovedWorkingDirectoryUsesDot) {
  testsupport::TempDir tmp;
  const fs::path gone = tmp.Path() / "gone";
  fs::create_directories(gone);
  InDirectory in(gone, gone.c_str());
  fs::remove(gone);
  auto cwd = currentWorkingDirectory();
  ASSERT_FALSE(cwd.has_value());
  EXPECT_EQ(cwd.error().Text(), "getcwd: No such file or directory");
  SourcePaths p = sourcePaths(".");
  std::vector<std::string> got = {p.backendRoot, p.envPath, p.dataFolder,
                                  p.tempFolder,  p.secretKeyPath, p.telemetryInstancePath};
  EXPECT_EQ(got, (std::vector<std::string>{".", ".env", "dumpvault-data/backups", "dumpvault-data/temp",
                                           "dumpvault-data/secret.key", "dumpvault-data/instance.json"}));
}

}  // namespace
}  // namespace config
