/*
 * Tests the directory check and the combined engine report inside one process, against temporary
 * trees. The global environment makes a root and moves the process into it before the tests start,
 * because the first request for the tools directory fixes the answer for the whole run. Tests on
 * the shared tree restore it, break chosen parts and compare each result, rendered as one line of
 * text, with the expected lines. The checkBinDir and version tests need neither that tree nor the
 * working directory.
 */
#include "internal/util/tools/common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/util/tools/mariadb.h"
#include "internal/util/tools/mongodb.h"
#include "internal/util/tools/mysql.h"
#include "internal/util/tools/paths.h"
#include "internal/util/tools/postgresql.h"
#include "testsupport/process.h"
#include "testsupport/tools_tree.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// The tools directory is found once per process, so this process works in
// one tree for all its in-process checks; each test starts from a fresh,
// complete copy of it.
class ToolsTreeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tmp_ = std::make_unique<testsupport::TempDir>();
    // Links in the temporary path are resolved because the tests compare paths as text. The
    // directory change and PWD below then both use this one spelling, so the located tools
    // directory starts with exactly root_.
    root_ = fs::canonical(tmp_->Path());
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    ::setenv("PWD", root_.c_str(), 1);
  }
  void TearDown() override {
    // Leaves the tree before deleting it, so the process does not end up in a removed directory.
    ASSERT_EQ(::chdir("/"), 0);
    tmp_.reset();
  }
  // Static so that the fixture and the tests can reach it without holding the environment object.
  // It is empty until SetUp has run.
  static fs::path root_;

 private:
  std::unique_ptr<testsupport::TempDir> tmp_;
};
fs::path ToolsTreeEnvironment::root_;
// Registration happens during static initialization, before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const toolsTreeEnvironment = ::testing::AddGlobalTestEnvironment(new ToolsTreeEnvironment);

class ToolsTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { rebuildTree(); }
  // Deletes the whole assets directory first, so that links and files a previous case put in place
  // of real entries do not survive. The root itself must stay: it is the working directory, and
  // the remembered tools path lies under it.
  static void rebuildTree() {
    fs::remove_all(ToolsTreeEnvironment::root_ / "assets");
    testsupport::MakeToolsTree(ToolsTreeEnvironment::root_);
  }
  static fs::path toolsDir() { return ToolsTreeEnvironment::root_ / "assets/tools/x64"; }
};

// One line per result: db, version, bin directory, fatal or not, then each
// error's text.
std::vector<std::string> describe(const std::vector<ToolCheckResult>& results) {
  std::vector<std::string> lines;
  for (const auto& r : results) {
    std::string line = r.Db + " " + r.Version + " " + r.BinDir + (r.IsFatal ? " fatal" : " nonfatal");
    for (const auto& e : r.Errors) line += " | " + e.Text();
    lines.push_back(line);
  }
  return lines;
}

// The expected lines for an untouched tree, in reporting order. Positions matter to the callers: 0
// to 6 are PostgreSQL, 7 to 10 MySQL, 11 and 12 MariaDB, 13 MongoDB. The versions are spelled out
// here and not read from the tables in enums.h, so a change there shows up as a mismatch.
std::vector<std::string> allClean(const fs::path& t) {
  std::vector<std::string> lines;
  for (const char* v : {"12", "13", "14", "15", "16", "17", "18"}) {
    lines.push_back(std::string("postgresql ") + v + " " + t.string() + "/postgresql/postgresql-" + v + "/bin fatal");
  }
  for (const char* v : {"5.7", "8.0", "8.4", "9"}) {
    lines.push_back(std::string("mysql ") + v + " " + t.string() + "/mysql/mysql-" + v + "/bin nonfatal");
  }
  for (const char* v : {"10.6", "12.1"}) {
    lines.push_back(std::string("mariadb ") + v + " " + t.string() + "/mariadb/mariadb-" + v + "/bin nonfatal");
  }
  lines.push_back("mongodb tools " + t.string() + "/mongodb/bin nonfatal");
  return lines;
}

TEST_F(ToolsTreeTest, BinDirsAreUnderTheLocatedToolsDirectory) {
  const std::string t = toolsDir().string();
  ASSERT_TRUE(AssetsToolsDir().has_value());
  EXPECT_EQ(*AssetsToolsDir(), t);
  EXPECT_EQ(getPostgresqlBinDir("12").value(), t + "/postgresql/postgresql-12/bin");
  EXPECT_EQ(getMysqlBinDir("9").value(), t + "/mysql/mysql-9/bin");
  EXPECT_EQ(getMariadbBinDir("10.6").value(), t + "/mariadb/mariadb-10.6/bin");
  EXPECT_EQ(getMongodbBinDir().value(), t + "/mongodb/bin");
}

TEST_F(ToolsTreeTest, AssetsToolsDirIsKeptAfterTheWorkingDirectoryChanges) {
  // Makes sure the directory has been located from the root before the process moves away, even
  // when this test runs alone.
  ASSERT_TRUE(AssetsToolsDir().has_value());
  ASSERT_EQ(::chdir("/"), 0);
  const auto& again = AssetsToolsDir();
  // Goes back before the result is examined, so that a failed assertion below cannot leave the
  // process in the wrong directory.
  ASSERT_EQ(::chdir(ToolsTreeEnvironment::root_.c_str()), 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, toolsDir().string());
}

TEST_F(ToolsTreeTest, CheckAllClientToolsReportsEachBinDirectory) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& t)> breakTree;
    std::vector<std::pair<size_t, std::string>> errors;  // result index, its " | error..." suffix
  };
  const std::string t = toolsDir().string();
  const std::vector<Case> cases = {
      {"complete", [](const fs::path&) {}, {}},
      {"mysql tree missing", [](const fs::path& tree) { fs::remove_all(tree / "mysql"); },
       {{7, " | client tools bin directory not found: " + t + "/mysql/mysql-5.7/bin"},
        {8, " | client tools bin directory not found: " + t + "/mysql/mysql-8.0/bin"},
        {9, " | client tools bin directory not found: " + t + "/mysql/mysql-8.4/bin"},
        {10, " | client tools bin directory not found: " + t + "/mysql/mysql-9/bin"}}},
      {"postgresql 17 with only pg_dump and psql",
       [](const fs::path& tree) {
         // The bin directory and two programs remain, so the result carries three separate errors
         // in the order of the required list, not a single missing-directory error.
         for (const char* p : {"pg_basebackup", "pg_receivewal", "pg_combinebackup"}) {
           fs::remove(tree / "postgresql/postgresql-17/bin" / p);
         }
       },
       {{5, " | client command not found: " + t + "/postgresql/postgresql-17/bin/pg_basebackup" +
                " | client command not found: " + t + "/postgresql/postgresql-17/bin/pg_receivewal" +
                " | client command not found: " + t + "/postgresql/postgresql-17/bin/pg_combinebackup"}}},
      {"unusable programs in several engines",
       [](const fs::path& tree) {
         fs::permissions(tree / "mongodb/bin/mongodump", static_cast<fs::perms>(0644));
         // A regular file takes the place of the bin directory. Its own status can be read, so the
         // check goes on, and each program below it then fails with "Not a directory" instead of
         // counting as absent.
         fs::remove_all(tree / "mariadb/mariadb-12.1/bin");
         WriteFile(tree / "mariadb/mariadb-12.1/bin", "", 0755);
         fs::remove(tree / "postgresql/postgresql-12/bin/psql");
         // The link exists but its target does not. The status call follows links, so psql is
         // reported as not found.
         fs::create_symlink(tree / "gone", tree / "postgresql/postgresql-12/bin/psql");
       },
       {{0, " | client command not found: " + t + "/postgresql/postgresql-12/bin/psql"},
        {12, " | cannot stat " + t + "/mariadb/mariadb-12.1/bin/mariadb-dump: Not a directory" +
                 " | cannot stat " + t + "/mariadb/mariadb-12.1/bin/mariadb: Not a directory"},
        {13, " | client command not executable: " + t + "/mongodb/bin/mongodump"}}},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not once per case, so each case has to restore the tree itself.
    rebuildTree();
    c.breakTree(toolsDir());
    std::vector<std::string> want = allClean(toolsDir());
    for (const auto& [index, suffix] : c.errors) want[index] += suffix;
    auto got = CheckAllClientTools();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(describe(*got), want) << c.name;
  }
}

// The labels "170" and "1" show that a version is matched as a whole. A prefix test or a numeric
// "17 or later" would wrongly give "170" the longer list.
TEST(GetPostgresqlRequiredForVersion, AddsPhysicalBackupProgramsFrom17) {
  const std::vector<std::string_view> basic = {"pg_dump", "psql"};
  const std::vector<std::string_view> v17Plus = {"pg_dump", "psql", "pg_basebackup", "pg_receivewal",
                                                 "pg_combinebackup"};
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> cases = {
      {"12", basic}, {"16", basic}, {"17", v17Plus}, {"18", v17Plus}, {"170", basic}, {"1", basic}};
  for (const auto& [version, want] : cases) {
    auto got = getPostgresqlRequiredForVersion(version);
    // A span has no equality operator, so the programs are copied into a vector to be compared in
    // order.
    EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), want) << version;
  }
}

// Cases run as root: only the mode bits decide, not who may execute.
TEST(CheckBinDir, ReportsEachProgramOnce) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& bin)> build;
    std::vector<std::string_view> programs;
    std::vector<std::string> want;  // "<B>" stands for the bin directory
    std::vector<std::string> causes;  // the system error of each error, "" for none
  };
  // Returns a builder that creates the bin directory and one file per name and mode. The list is
  // captured by value because the builder runs long after this call has returned.
  auto modes = [](std::vector<std::pair<const char*, unsigned>> files) {
    return [files](const fs::path& bin) {
      fs::create_directories(bin);
      for (const auto& [name, mode] : files) WriteFile(bin / name, "#!/bin/sh\n", mode);
    };
  };
  const std::vector<Case> cases = {
      {"all executable", modes({{"a", 0755}, {"b", 0700}, {"c", 0710}, {"d", 0001}}), {"a", "b", "c", "d"}, {}, {}},
      {"no execute bit", modes({{"a", 0644}, {"b", 0666}}), {"a", "b"},
       {"client command not executable: <B>/a", "client command not executable: <B>/b"}, {"", ""}},
      {"missing and unusable in order", modes({{"a", 0755}, {"c", 0600}}), {"a", "b", "c"},
       {"client command not found: <B>/b", "client command not executable: <B>/c"}, {"", ""}},
      {"bin directory missing", [](const fs::path&) {}, {"a", "b"},
       {"client tools bin directory not found: <B>"}, {""}},
      {"links followed",
       [](const fs::path& bin) {
         // Three links cover three outcomes: "a" leads to an executable file and gives no error,
         // "b" leads nowhere and is not found, and "c" leads to a file of mode 0644, whose bits
         // decide instead of those of the link.
         fs::create_directories(bin);
         WriteFile(bin.parent_path() / "real", "#!/bin/sh\n", 0755);
         WriteFile(bin.parent_path() / "plain", "", 0644);
         fs::create_symlink(bin.parent_path() / "real", bin / "a");
         fs::create_symlink(bin.parent_path() / "gone", bin / "b");
         fs::create_symlink(bin.parent_path() / "plain", bin / "c");
       },
       {"a", "b", "c"}, {"client command not found: <B>/b", "client command not executable: <B>/c"}, {"", ""}},
      {"bin path is a regular file",
       [](const fs::path& bin) { WriteFile(bin, "", 0755); },
       {"a", "b"}, {"cannot stat <B>/a: Not a directory", "cannot stat <B>/b: Not a directory"},
       {"Not a directory", "Not a directory"}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    const fs::path bin = tmp.Path() / "bin";
    c.build(bin);
    std::vector<std::string> got, want, causes;
    for (const auto& e : checkBinDir(bin.string(), c.programs)) {
      got.push_back(e.Text());
      // Errors built from plain text have no cause and are recorded as "", which keeps this list
      // the same length as the error texts.
      causes.push_back(e.Cause() == nullptr ? "" : e.Cause()->Text());
    }
    // The loop works on a copy, so the case table stays unchanged. Every expected text must
    // contain "<B>": without it find returns npos and replace throws.
    for (std::string line : c.want) want.push_back(line.replace(line.find("<B>"), 3, bin.string()));
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(causes, c.causes) << c.name;
  }
}

// The message already contains the system text; this test checks that the system error is also
// attached as an error of its own, and that the chain ends there.
TEST(CheckBinDir, StatFailureKeepsTheSystemErrorAsCause) {
  testsupport::TempDir tmp;
  WriteFile(tmp.Path() / "bin", "", 0755);
  const std::vector<std::string_view> programs = {"pg_dump"};
  auto errors = checkBinDir((tmp.Path() / "bin").string(), programs);
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_NE(errors[0].Cause(), nullptr);
  EXPECT_EQ(errors[0].Cause()->Text(), "Not a directory");
  EXPECT_EQ(errors[0].Cause()->Cause(), nullptr);
}

}  // namespace
}  // namespace tools
