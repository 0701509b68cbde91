#include "internal/platform/fs/source_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/process.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// The whole finding as one line: backend root, repo root, .env, and the
// working directory's error or "-".
std::string shown(const LocatedSourceTree& located) {
  const SourceTree& t = located.tree;
  return t.backendRoot + " | " + t.repoRoot + " | " + t.envPath + " | " +
         (located.cwdError ? located.cwdError->Text() : "-");
}

// From the working directory, spelled as PWD spells it when PWD names it
// (through a link, say), and from "." when it has been removed.
TEST(SourceTree, FoundFromTheWorkingDirectory) {
  testsupport::TempDir tmp;
  const std::string root = stdfs::canonical(tmp.Path()).string();
  const std::string app = root + "/src/app";
  testsupport::WriteFile(app + "/backend/" + std::string(kRootManifest), "{}");
  stdfs::create_directories(app + "/backend/cmd/x");
  stdfs::create_directory_symlink(app, root + "/link");
  stdfs::create_directories(root + "/gone");
  const struct {
    std::string dir, pwd;
    bool remove;
    std::string want;
  } cases[] = {
      {app + "/backend/cmd/x", "", false, app + "/backend | " + app + " | " + app + "/.env | -"},
      {app + "/backend", app + "/backend/", false, app + "/backend | " + app + " | " + app + "/.env | -"},
      {root + "/link/backend/cmd/x", root + "/link/backend/cmd/x", false,
       root + "/link/backend | " + root + "/link | " + root + "/link/.env | -"},
      {root + "/gone", root + "/gone", true, ". | . | .env | getcwd: No such file or directory"},
  };
  for (const auto& c : cases) {
    testsupport::InDirectory in(c.dir, c.pwd.empty() ? nullptr : c.pwd.c_str());
    if (c.remove) stdfs::remove(c.dir);
    EXPECT_EQ(shown(LocateSourceTree()), c.want) << c.dir;
  }
}

// A walk that finds no manifest ends at "/" (the temp dir is assumed to
// have none above it); a dangling link of that name does not count.
TEST(SourceTree, NoManifestUpToTheRoot) {
  testsupport::TempDir tmp;
  const std::string root = stdfs::canonical(tmp.Path()).string();
  stdfs::create_directories(root + "/deep");
  stdfs::create_symlink(root + "/missing", root + "/deep/" + std::string(kRootManifest));
  EXPECT_EQ(shown({FindSourceTree(root + "/deep/"), std::nullopt}), "/ | / | /.env | -");
}

}  // namespace
}  // namespace platform::fs
