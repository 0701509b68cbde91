/*
 * Tests the upward search through locateAssetsToolsDir with an explicit start, so neither the
 * working directory nor the outcome remembered for the process plays a part. Each case states its
 * start and expected directory relative to its own temporary root.
 */
#include "internal/util/tools/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/tools_tree.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// Each case builds a tree under a fresh root and walks from a directory in it.
TEST(LocateAssetsToolsDir, WalksUpToTheFirstToolsDirectory) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> build;
    std::string cwd;   // relative to root
    std::string want;  // relative to root; "" for the failure
  };
  // Returns a builder that creates the listed directories, parents included; the list is captured
  // by value because the builder runs later.
  auto dirs = [](std::vector<std::string> paths) {
    return [paths](const fs::path& root) {
      for (const auto& p : paths) fs::create_directories(root / p);
    };
  };
  const std::vector<Case> cases = {
      {"in the working directory", dirs({"assets/tools/x64"}), "", "assets/tools/x64"},
      {"in an ancestor", dirs({"assets/tools/x64", "a/b"}), "a/b", "assets/tools/x64"},
      {"nearest wins", dirs({"assets/tools/x64", "a/assets/tools/x64", "a/b"}), "a/b",
       "a/assets/tools/x64"},
      {"from deep inside the tools tree", [](const fs::path& root) { testsupport::MakeToolsTree(root); },
       "assets/tools/x64/postgresql/postgresql-17/bin", "assets/tools/x64"},
      {"regular file named x64 passed over",
       [](const fs::path& root) {
         // The real directory sits at the root and the regular file nearer to the start, so the
         // right answer appears only if the walk continues past the file.
         fs::create_directories(root / "assets/tools/x64");
         fs::create_directories(root / "a/b");
         testsupport::WriteFile(root / "a/assets/tools/x64", "", 0755);
       },
       "a/b", "assets/tools/x64"},
      {"link to a directory followed",
       [](const fs::path& root) {
         // The expected path is the link's own, not that of its target "real": the link is
         // followed for the test but not resolved in the answer.
         fs::create_directories(root / "real");
         fs::create_directories(root / "a/assets/tools");
         fs::create_directory_symlink(root / "real", root / "a/assets/tools/x64");
       },
       "a", "a/assets/tools/x64"},
      {"dangling link passed over",
       [](const fs::path& root) {
         fs::create_directories(root / "assets/tools/x64");
         fs::create_directories(root / "a/assets/tools");
         fs::create_directory_symlink(root / "gone", root / "a/assets/tools/x64");
       },
       "a", "assets/tools/x64"},
      {"unclean start", dirs({"assets/tools/x64", "a/b"}), "a/./b//../b/", "assets/tools/x64"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    c.build(tmp.Path());
    // Joined as plain text, which hands over a start such as "a/./b//../b/" exactly as written.
    auto got = locateAssetsToolsDir(tmp.Path().string() + "/" + c.cwd);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, (tmp.Path() / c.want).string()) << c.name;
  }
}

TEST(LocateAssetsToolsDir, FailsWithTheStartWhenNoneIsFound) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.Path() / "a/assets/tools");
  testsupport::WriteFile(tmp.Path() / "a/assets/tools/x64", "", 0644);
  // The start is unclean on purpose: the message must quote it as given, not in the cleaned form
  // the walk uses.
  const std::string start = tmp.Path().string() + "/a/./";
  auto got = locateAssetsToolsDir(start);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "could not locate assets/tools/x64 starting from " + start);
}

}  // namespace
}  // namespace tools
