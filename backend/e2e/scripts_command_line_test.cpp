// The scripts answer their command line as the command answers its own:
// --help prints the usage and exits 0; an unknown command, option, preset or
// target, or an option without its value, is refused with a line naming it
// and a pointer to --help, with exit status 2, before anything is installed,
// built or started. Each case runs the scripts of a clone of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  std::string script;  // as the user types it, "scripts/test"
  std::vector<std::string> args;
  std::string refusal;  // the first line of standard error; empty: --help
};

// A failing case shows as its command line.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.script;
  for (const std::string& arg : c.args) *os << ' ' << arg;
}

// The two lines a refusal writes.
std::string refused(const Case& c) {
  return c.script + ": " + c.refusal + "\nTry \"" + c.script + " --help\" for more information.\n";
}

// Every path below dir.
std::set<fs::path> contents(const fs::path& dir) {
  std::set<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.insert(entry.path());
  return paths;
}

class ScriptsCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(ScriptsCommandLine, AnswersAsTheCommandDoes) {
  const Case& c = GetParam();
  testsupport::TempDir dir;
  const fs::path clone = dir.Path() / "clone";
  fs::create_directories(clone / "backend");
  fs::copy(e2e::ScriptsDir(), clone / "scripts", fs::copy_options::recursive);
  fs::copy_file(e2e::ScriptsDir().parent_path() / "backend/CMakePresets.json", clone / "backend/CMakePresets.json");
  const std::set<fs::path> before = contents(clone);

  testsupport::RunOptions options;
  options.argv = {"/bin/bash", (clone / c.script).string()};
  options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
  options.env = e2e::InheritedEnvironment({"CLEANUP_TESTENV_STATE"});
  options.cwd = dir.Path();
  testsupport::RunResult r = testsupport::Run(options);

  if (c.refusal.empty()) {
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    // The usage shows how the script is called.
    std::vector<std::string> lines = testsupport::Lines(r.out);
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with("  " + c.script + " "); }))
        << r.out;
  } else {
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused(c));
  }
  EXPECT_EQ(contents(clone), before) << "the clone is left as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptsCommandLine,
    ::testing::Values(
        Case{"scripts/test", {"--help"}, ""},
        Case{"scripts/test", {"--bogus"}, "unknown argument \"--bogus\""},
        Case{"scripts/test", {"-R"}, "-R needs a value"},
        Case{"scripts/test", {"--preset", "nope"}, "unknown preset \"nope\"; the presets are default, asan, tsan"},
        Case{"scripts/test", {"--preset", "release"}, "unknown preset \"release\"; the presets are default, asan, tsan"},
        Case{"scripts/demo", {"--help"}, ""},
        Case{"scripts/demo", {"--bogus"}, "unknown argument \"--bogus\""},
        Case{"scripts/demo", {"--keep", "--state"}, "--state needs a value"},
        Case{"scripts/testenv", {"--help"}, ""},
        Case{"scripts/testenv", {"up", "--help"}, ""},
        Case{"scripts/testenv", {}, "no command given"},
        Case{"scripts/testenv", {"bogus"}, "unknown command \"bogus\""},
        Case{"scripts/testenv", {"--version"}, "unknown option \"--version\""},
        Case{"scripts/testenv", {"up", "--bogus"}, "unknown option \"--bogus\""},
        Case{"scripts/testenv", {"status", "--state"}, "--state needs a value"},
        Case{"scripts/fuzz", {"-h"}, ""},
        Case{"scripts/fuzz", {"--bogus"}, "unknown option \"--bogus\""},
        Case{"scripts/fuzz", {"nope"}, "unknown target \"nope\""},
        Case{"scripts/fuzz", {"-t"}, "-t needs a value"}));

}  // namespace
