// The built command's answer to each command line that ends before any
// start-up: its whole standard output and standard error and its exit
// status. It runs in a source tree without ".env", with nothing in its
// environment but PATH, so a line that went on to start-up would show the
// logger's lines about the missing file and end with status 1.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "cmd/cleanup_test_db/command_line.h"
#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;

const std::string kTry = "Try \"cleanup_test_db --help\" for more information.\n";

class CommandLineProcess : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::WriteFile(tree_.Path() / "backend" / "CMakePresets.json", "{}\n"); }

  // Runs the command with args, its standard streams redirected as the
  // shell text redirect says (">/dev/full", ">&-"), if at all.
  RunResult run(const std::vector<std::string>& args, const std::string& redirect = "") const {
    testsupport::RunOptions options;
    options.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, testsupport::CommandBinary().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.cwd = tree_.Path() / "backend";
    return testsupport::Run(options);
  }

  testsupport::TempDir tree_;
};

// What git says in dir, trailing newline dropped; nullopt when it fails.
// With home, git reads the configuration there (none) instead of the
// user's, for the throwaway repositories.
std::optional<std::string> git(const fs::path& dir, const std::vector<std::string>& args,
                               const fs::path& home = {}) {
  testsupport::RunOptions options;
  options.argv = {"/usr/bin/git", "-C", dir.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"PATH", "/usr/bin:/bin"}};
  if (!home.empty()) {
    options.env["HOME"] = home.string();
    options.env["GIT_CONFIG_NOSYSTEM"] = "1";
  } else if (const char* userHome = std::getenv("HOME")) {
    options.env["HOME"] = userHome;
  }
  RunResult r = testsupport::Run(options);
  if (r.exitCode != 0) return std::nullopt;
  if (r.out.ends_with('\n')) r.out.pop_back();
  return r.out;
}

bool haveGit() { return access("/usr/bin/git", X_OK) == 0; }

TEST_F(CommandLineProcess, AnswersBeforeAnyStartUp) {
  const std::string usage(cleanup::usageText());
  const std::string version = cleanup::versionLine();
  const struct {
    std::vector<std::string> args;
    std::string redirect;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, "", 0, usage, ""},
      {{"-h"}, "", 0, usage, ""},
      {{"-hV"}, "", 0, usage, ""},
      {{"-n", "-j2", "--help"}, "", 0, usage, ""},
      {{"--version"}, "", 0, version, ""},
      {{"-V"}, "", 0, version, ""},
      {{"--version", "--help"}, "", 0, version, ""},
      {{"-V", "--"}, "", 0, version, ""},
      // -h and -V act only when the whole line is understood.
      {{"--bogus", "-h"}, "", 2, "", "cleanup_test_db: unknown argument \"--bogus\"\n" + kTry},
      {{"--frobnicate", "-V"}, "", 2, "", "cleanup_test_db: unknown argument \"--frobnicate\"\n" + kTry},
      {{"-V", "extra"}, "", 2, "", "cleanup_test_db: unknown argument \"extra\"\n" + kTry},
      {{"--help", "bogus"}, "", 2, "", "cleanup_test_db: unknown argument \"bogus\"\n" + kTry},
      {{"--jobs", "0", "-h"}, "", 2, "", "cleanup_test_db: --jobs takes a number from 1 to 14, not \"0\"\n" + kTry},
      {{"-j", "0", "--help"}, "", 2, "", "cleanup_test_db: --jobs takes a number from 1 to 14, not \"0\"\n" + kTry},
      {{"-n", "--jobs=99", "-V"}, "", 2, "", "cleanup_test_db: --jobs takes a number from 1 to 14, not \"99\"\n" + kTry},
      {{"--", "-V"}, "", 2, "", "cleanup_test_db: unknown argument \"-V\"\n" + kTry},
      {{"x"}, "", 2, "", "cleanup_test_db: unknown argument \"x\"\n" + kTry},
      {{"-n", "--versions"}, "", 2, "", "cleanup_test_db: unknown argument \"--versions\"\n" + kTry},
      {{"-nx"}, "", 2, "", "cleanup_test_db: unknown argument \"-nx\"\n" + kTry},
      {{"-j"}, "", 2, "", "cleanup_test_db: --jobs takes a number from 1 to 14, none given\n" + kTry},
      {{"--jobs="}, "", 2, "", "cleanup_test_db: --jobs takes a number from 1 to 14, not \"\"\n" + kTry},
      {{"-j", "15"}, "", 2, "", "cleanup_test_db: --jobs takes a number from 1 to 14, not \"15\"\n" + kTry},
      {{"--jobs=0"}, "", 2, "", "cleanup_test_db: --jobs takes a number from 1 to 14, not \"0\"\n" + kTry},
      // A text that cannot be written in full is a failure.
      {{"--help"}, ">/dev/full", 1, "", "cleanup_test_db: cannot write to standard output: No space left on device\n"},
      {{"-V"}, ">/dev/full", 1, "", "cleanup_test_db: cannot write to standard output: No space left on device\n"},
      // Closed streams are given /dev/null, which takes the text.
      {{"--help"}, ">&-", 0, "", ""},
      {{"x"}, "2>&- <&-", 2, "", ""},
      {{"-V"}, "<&-", 0, version, ""},
  };
  ASSERT_TRUE(fs::exists("/dev/full")) << "the cases need /dev/full";
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    RunResult r = run(c.args, c.redirect);
    EXPECT_EQ(r.exitCode, c.status) << line << " " << c.redirect << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << line << " " << c.redirect;
    EXPECT_EQ(r.err, c.err) << line << " " << c.redirect;
  }
}

// The accepted forms of --jobs, bundled short options and "--" go on to
// start-up, where the missing .env stops them.
TEST_F(CommandLineProcess, EachFormOfJobsGoesOnToStartUp) {
  const std::string env = (tree_.Path() / ".env").string();
  const std::vector<std::string> expected = {
      "Logger: .env file not found at repo root, using existing environment variables",
      "VictoriaLogs URL is not set",
      "msg=\"Text structured logger initialized\"",
      "msg=\"VictoriaLogs disabled\"",
      "msg=\"Trying to load .env\" path=" + env,
      "msg=\"Error loading .env file from repo root\" path=" + env + " error=\"open " + env +
          ": No such file or directory\"",
  };
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--jobs", "2"}, {"-j", "2"}, {"--jobs=2"}, {"-n", "-j", "14"}, {"--jobs=1", "--dry-run"}, {"-j2"},
           {"-nj2"}, {"-nj", "2"}, {"-n", "--"}}) {
    RunResult r = run(args);
    std::vector<std::string> lines;
    for (const std::string& l : testsupport::Lines(r.out)) lines.push_back(testsupport::WithoutTime(l));
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(lines, expected) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

// The version line is the project's version, with the commit this build
// comes from when the source tree is a git checkout.
TEST_F(CommandLineProcess, VersionNamesTheProjectVersionAndTheCommit) {
  RunResult r = run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("cleanup_test_db ([0-9.]+)(?: \\(([0-9a-f]{7,})\\))?\n")))
      << r.out;
  EXPECT_EQ(m[1].str(), CLEANUP_VERSION);
  const fs::path checkout = fs::canonical(CLEANUP_CHECKOUT);
  const std::string commit = m[2].str();
  if (!fs::exists(checkout / ".git")) {
    EXPECT_EQ(commit, "") << "not a git checkout, yet a commit is named";
    return;
  }
  std::optional<std::string> top = haveGit() ? git(checkout, {"rev-parse", "--show-toplevel"}) : std::nullopt;
  // Without git, or for a user git does not trust with this checkout, the
  // build could not have asked either.
  if (!top) GTEST_SKIP() << "git cannot read " << checkout << " here";
  ASSERT_EQ(fs::canonical(*top), checkout);
  ASSERT_NE(commit, "") << "built from a git checkout without naming its commit";
  // HEAD may have moved since the build; the commit named must be one of
  // this checkout's.
  EXPECT_TRUE(git(checkout, {"cat-file", "-e", commit + "^{commit}"})) << commit;
}

// The header generator, run as the build runs it, over trees with and
// without git.
TEST(CommitHeader, NamesTheCommitOnlyAtTheTopOfACheckoutAndRewritesOnlyOnChange) {
  if (!haveGit()) GTEST_SKIP() << "git is not installed";
  testsupport::TempDir dir;
  const fs::path repo = dir.Path() / "repo", plain = dir.Path() / "plain", header = dir.Path() / "out" / "commit.h";
  fs::create_directories(repo / "inner");
  fs::create_directories(plain);
  ASSERT_TRUE(git(repo, {"init", "-q"}, dir.Path()));
  auto commit = [&] {
    return git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty",
                      "-m", "x"},
               dir.Path());
  };
  ASSERT_TRUE(commit());
  auto generate = [&](const fs::path& root) {
    testsupport::RunOptions options;
    options.argv = {CLEANUP_CMAKE, "-DROOT=" + root.string(), "-DOUT=" + header.string(), "-P", CLEANUP_COMMIT_SCRIPT};
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.Path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    RunResult r = testsupport::Run(options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return testsupport::ReadFile(header);
  };
  auto defining = [](const std::string& hash) {
    return "// Generated by commit_header.cmake.\n#define CLEANUP_COMMIT \"" + hash + "\"\n";
  };
  const std::string head = git(repo, {"rev-parse", "--short", "HEAD"}, dir.Path()).value_or("?");
  EXPECT_EQ(generate(plain), defining(""));
  EXPECT_EQ(generate(repo / "inner"), defining("")) << "a tree inside another checkout took its commit";
  EXPECT_EQ(generate(repo), defining(head));

  // Unchanged, the header keeps its time, so nothing that includes it is
  // rebuilt; after a commit it names the new one.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(header, old);
  EXPECT_EQ(generate(repo), defining(head));
  EXPECT_EQ(fs::last_write_time(header), old);
  ASSERT_TRUE(commit());
  const std::string next = git(repo, {"rev-parse", "--short", "HEAD"}, dir.Path()).value_or("?");
  ASSERT_NE(next, head);
  EXPECT_EQ(generate(repo), defining(next));
}

}  // namespace
