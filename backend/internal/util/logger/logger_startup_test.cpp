// Start-up of the process logger, through real runs of a small program that
// builds it the way the command does, in throwaway source trees.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/dotenv_text.h"
#include "testsupport/process.h"

namespace logger {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotFound = "Logger: .env file not found at repo root, using existing environment variables";
constexpr const char* kUrlNotSet = "VictoriaLogs URL is not set";
constexpr const char* kInitialized = R"(msg="Text structured logger initialized")";
constexpr const char* kDisabled = R"(msg="VictoriaLogs disabled")";
constexpr const char* kOnThread = R"(msg="got the logger on a thread")";
constexpr const char* kTwice = R"(msg="got the logger twice" same=true)";

// The lines of out, each logger line without its leading time field; a
// logger line must start with a well-formed local time to lose it.
std::vector<std::string> linesWithoutTime(const std::string& out) {
  static const std::regex timeField(R"re(^time="\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}" )re");
  std::vector<std::string> lines;
  for (const std::string& line : testsupport::Lines(out)) {
    lines.push_back(std::regex_search(line, timeField) ? testsupport::WithoutTime(line) : line);
  }
  return lines;
}

struct StartupCase {
  std::string name;
  std::map<std::string, std::string> files;  // relative path -> content; a path ending in "/" is a directory,
                                             // one ending in "|" a FIFO (named without the "|")
  std::string cwd;                           // relative to the tree
  std::map<std::string, std::string> env;
  std::vector<std::string> args;             // after the program path
  std::vector<std::string> want;             // "{root}" stands for the tree's absolute path
};

std::string expand(std::string s, const std::string& root) {
  for (size_t at; (at = s.find("{root}")) != std::string::npos;) s.replace(at, 6, root);
  return s;
}

void runCase(const StartupCase& c) {
  testsupport::TempDir tree;
  std::string root = fs::canonical(tree.Path()).string();
  for (const auto& [path, content] : c.files) {
    if (path.back() == '/') fs::create_directories(tree.Path() / path);
    else if (path.back() == '|') ASSERT_EQ(::mkfifo((tree.Path() / path.substr(0, path.size() - 1)).c_str(), 0600), 0);
    else testsupport::WriteFile(tree.Path() / path, content);
  }
  fs::create_directories(tree.Path() / c.cwd);
  testsupport::RunOptions options;
  options.argv = {LOGGER_STARTUP_PROBE};
  for (const auto& a : c.args) options.argv.push_back(expand(a, root));
  options.env = c.env;
  options.cwd = tree.Path() / c.cwd;
  auto result = testsupport::Run(options);
  std::vector<std::string> want;
  for (const auto& w : c.want) want.push_back(expand(w, root));
  EXPECT_EQ(result.exitCode, 0) << c.name;
  EXPECT_EQ(linesWithoutTime(result.out), want) << c.name;
  EXPECT_EQ(result.err, "") << c.name;
}

const std::string kSeeds = "LOGGER_PROBE_FROM_FILE=file-value\nLOGGER_PROBE_BOTH=file\n";
const std::vector<std::string> kShow = {"show=LOGGER_PROBE_FROM_FILE", "show=LOGGER_PROBE_BOTH"};

// Cases that pass whatever the ".env" reader does with a file that is there,
// because no ".env" file is where the logger looks.
TEST(LoggerStartup, WithoutEnvFile) {
  const StartupCase cases[] = {
      {"no .env beside the root",
       {{"backend/CMakePresets.json", "{}"}, {"backend/.env", kSeeds}},
       "backend/cmd/deep",
       {{"LOGGER_PROBE_BOTH", "env"}},
       kShow,
       {kNotFound, kUrlNotSet, kInitialized, kDisabled, kTwice, "LOGGER_PROBE_FROM_FILE unset",
        "LOGGER_PROBE_BOTH=env"}},
      {"first calls from several threads at once",
       {{"backend/CMakePresets.json", "{}"}},
       "backend",
       {},
       {"concurrent"},
       {kNotFound, kUrlNotSet, kInitialized, kDisabled, kOnThread, kOnThread, kOnThread, kOnThread, kTwice}},
      {"URL set to the empty text counts as unset",
       {{"backend/CMakePresets.json", "{}"}},
       "backend",
       {{"VICTORIA_LOGS_URL", ""}, {"VICTORIA_LOGS_USERNAME", "u"}, {"VICTORIA_LOGS_PASSWORD", "p"}},
       {},
       {kNotFound, kUrlNotSet, kInitialized, kDisabled, kTwice}},
      {"working directory removed",
       {{"backend/CMakePresets.json", "{}"}, {".env", kSeeds}, {"backend/.env", kSeeds}},
       "backend/gone",
       {},
       {"remove-cwd", "show=LOGGER_PROBE_FROM_FILE"},
       {"Warning: could not get current working directory: getcwd: No such file or directory", kNotFound,
        kUrlNotSet, kInitialized, kDisabled, kTwice, "LOGGER_PROBE_FROM_FILE unset"}},
  };
  for (const auto& c : cases) runCase(c);
}

// With no manifest on the way up, the walk ends at "/" and the logger looks
// for "/.env"; a ".env" on the way must not be taken.
TEST(LoggerStartup, NoManifestUpToTheRoot) {
  struct stat st;
  if (::stat("/.env", &st) == 0 || ::stat("/CMakePresets.json", &st) == 0) {
    GTEST_SKIP() << "this machine has /.env or /CMakePresets.json";
  }
  runCase({"no manifest anywhere",
           {{".env", kSeeds}, {"a/.env", kSeeds}},
           "a/b",
           {},
           kShow,
           {kNotFound, kUrlNotSet, kInitialized, kDisabled, kTwice, "LOGGER_PROBE_FROM_FILE unset",
            "LOGGER_PROBE_BOTH unset"}});
}

// Cases that need the ".env" reader: the file beside the root seeds the
// environment without overriding what is already set.
TEST(LoggerStartup, WithEnvFile) {
  const StartupCase cases[] = {
      {"loaded from the parent of the root",
       {{"repo/backend/CMakePresets.json", "{}"}, {"repo/.env", kSeeds}, {".env", "LOGGER_PROBE_FROM_FILE=outer\n"}},
       "repo/backend/internal/util",
       {{"LOGGER_PROBE_BOTH", "env"}},
       kShow,
       {"Logger: loaded .env from {root}/repo/.env", kUrlNotSet, kInitialized, kDisabled, kTwice,
        "LOGGER_PROBE_FROM_FILE=file-value", "LOGGER_PROBE_BOTH=env"}},
      {"a directory named like the manifest marks the root",
       {{"repo/backend/CMakePresets.json/", ""}, {"repo/.env", kSeeds}},
       "repo/backend",
       {},
       kShow,
       {"Logger: loaded .env from {root}/repo/.env", kUrlNotSet, kInitialized, kDisabled, kTwice,
        "LOGGER_PROBE_FROM_FILE=file-value", "LOGGER_PROBE_BOTH=file"}},
      {"nearest manifest wins",
       {{"CMakePresets.json", "{}"}, {"inner/CMakePresets.json", "{}"}, {".env", kSeeds}},
       "inner/x",
       {},
       {"show=LOGGER_PROBE_FROM_FILE"},
       {"Logger: loaded .env from {root}/.env", kUrlNotSet, kInitialized, kDisabled, kTwice,
        "LOGGER_PROBE_FROM_FILE=file-value"}},
      {"a FIFO named .env is refused without opening it",
       {{"backend/CMakePresets.json", "{}"}, {".env|", ""}},
       "backend",
       {},
       {},
       {kNotFound, kUrlNotSet, kInitialized, kDisabled, kTwice}},
      {"an empty URL in the environment is not replaced by the file's",
       {{"backend/CMakePresets.json", "{}"}, {".env", "VICTORIA_LOGS_URL=http://127.0.0.1:9\n"}},
       "backend",
       {{"VICTORIA_LOGS_URL", ""}},
       {"show=VICTORIA_LOGS_URL"},
       {"Logger: loaded .env from {root}/.env", kUrlNotSet, kInitialized, kDisabled, kTwice, "VICTORIA_LOGS_URL="}},
  };
  for (const auto& c : cases) runCase(c);
}

// A ".env" too big for the memory the process may have: the load fails,
// and the logger says so as for any other failure.
TEST(LoggerStartup, EnvFileTooBigForMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  testsupport::TempDir tree;
  testsupport::WriteFile(tree.Path() / "backend/CMakePresets.json", "{}");
  testsupport::WriteFile(tree.Path() / ".env", testsupport::ManyMebibyteValuesDotenv());
  testsupport::RunOptions options;
  options.argv = testsupport::UnderSmallAddressSpace(LOGGER_STARTUP_PROBE);
  options.cwd = tree.Path() / "backend";
  auto result = testsupport::Run(options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(linesWithoutTime(result.out),
            (std::vector<std::string>{kNotFound, kUrlNotSet, kInitialized, kDisabled, kTwice}));
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace logger
