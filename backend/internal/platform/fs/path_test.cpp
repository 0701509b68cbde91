/*
 * Checks the text functions against tables of spellings, and the two lookups against real
 * directories and links in a temporary directory. Expected paths there start from the canonical
 * form of that directory, since getcwd reports a path without links. The WorkingDirectory cases
 * share one directory and differ only in what PWD says about it.
 */
#include "internal/platform/fs/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/process.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(Path, CleanParentJoin) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},       {".", "."},     {"/", "/"},          {"//a//b/", "/a/b"},   {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"}, {"/..", "/"}, {"/../a", "/a"},     {"a/../..", ".."},     {"./a", "a"},
      {"a/b/../../c", "c"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  const std::pair<const char*, const char*> parent[] = {
      {"/src/app/backend", "/src/app"}, {"/a", "/"}, {"/", "/"}, {".", "."}, {"a", "."}, {"a/b", "a"},
  };
  for (const auto& [in, want] : parent) EXPECT_EQ(ParentDir(in), want) << in;
  // The elements join to "//.env" first; cleaning takes the doubled slash out.
  EXPECT_EQ(JoinPath({"/", ".env"}), "/.env");
  EXPECT_EQ(JoinPath({".", ".env"}), ".env");
  EXPECT_EQ(JoinPath({"/src/app/", "dumpvault-data", "backups"}), "/src/app/dumpvault-data/backups");
}

TEST(Path, CleanGivesTheShortestEqualPath) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"a/b/..", "a"},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Path, JoinJoinsNonEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath({"/x", "assets", "tools", "x64"}), "/x/assets/tools/x64");
  EXPECT_EQ(JoinPath({"/x/", "/y//", "z"}), "/x/y/z");
  EXPECT_EQ(JoinPath({"", "a", ""}), "a");
  // The ".." takes back y: "/x/y/../mysql-9/bin" becomes "/x/mysql-9/bin".
  EXPECT_EQ(JoinPath({"/x/y", "..", "mysql-9", "bin"}), "/x/mysql-9/bin");
  // Not ".", which CleanPath would make of the empty text.
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(Path, ParentDropsTheLastElement) {
  EXPECT_EQ(ParentDir("/a/b"), "/a");
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("/"), "/");
}


TEST(Path, WorkingDirectory) {
  testsupport::TempDir tmp;
  const std::string root = stdfs::canonical(tmp.Path()).string();
  stdfs::create_directories(root + "/real/dir");
  stdfs::create_directories(root + "/other");
  // The link leads to real, so link/dir and real/dir have the same device and inode, and PWD may
  // name the directory either way.
  stdfs::create_symlink(root + "/real", root + "/link");
  struct Case {
    const char* name;
    std::optional<std::string> pwd;
    std::string want;
  };
  // The first two cases keep the spelling of PWD, cleaned. The other four fall back to getcwd: a
  // relative text lacks the leading slash, other has a different inode, gone has no status to
  // read, and the last has no PWD.
  const Case cases[] = {
      {"PWD through a link names the directory", root + "/link/dir", root + "/link/dir"},
      {"PWD not clean", root + "//link/./dir/", root + "/link/dir"},
      {"PWD relative", std::string("real/dir"), root + "/real/dir"},
      {"PWD another directory", root + "/other", root + "/real/dir"},
      {"PWD missing directory", root + "/gone", root + "/real/dir"},
      {"no PWD", std::nullopt, root + "/real/dir"},
  };
  for (const Case& c : cases) {
    testsupport::InDirectory in(root + "/real/dir", c.pwd ? c.pwd->c_str() : nullptr);
    auto got = WorkingDirectory();
    // The message is built only when the assertion fails, so error() is not called on a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(FindUpward, StopsAtTheFirstDirectoryHoldingTheEntry) {
  constexpr std::string_view kMarker = "marker.json";
  testsupport::TempDir tmp;
  const std::string root = stdfs::canonical(tmp.Path()).string();
  testsupport::WriteFile(stdfs::path(root) / "a/b" / kMarker, "{}");
  stdfs::create_directories(root + "/a/b/c/d");
  stdfs::create_directories(root + "/x/y");
  // A directory of that name counts; a dangling link does not.
  stdfs::create_directories(root + "/x/" + std::string(kMarker));
  stdfs::create_symlink(root + "/missing", root + "/x/y/" + std::string(kMarker));
  EXPECT_EQ(FindUpward(root + "/a/b/c/d", kMarker), root + "/a/b");
  // The start itself is looked at before its parent.
  EXPECT_EQ(FindUpward(root + "/a/b", kMarker), root + "/a/b");
  // In y the status of the dangling link cannot be read, so the walk goes on to x.
  EXPECT_EQ(FindUpward(root + "/x/y", kMarker), root + "/x");
  // The climb leaves the temporary directory and goes on to the root, so no directory above it may
  // hold this name.
  EXPECT_EQ(FindUpward(root + "/a/b/c", "no-such-entry-anywhere"), "/");
  // From "." only the working directory is looked at, not the directories above it.
  EXPECT_EQ(FindUpward(".", "no-such-entry-anywhere"), ".");
}

}  // namespace
}  // namespace platform::fs
