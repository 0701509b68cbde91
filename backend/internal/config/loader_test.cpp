// Runs of the built command in throwaway source trees: every line the
// loader writes, in order, and the exit status.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/config/loader_test_util.h"
#include "testsupport/dotenv_text.h"

namespace config::testing {
namespace {

const std::string kTrying = "msg=\"Trying to load .env\" path=";
const std::string kLoaded = "msg=\"Successfully loaded .env\" path=";
const std::string kModeLoaded = "msg=\"ENV_MODE loaded\" mode=development";
const std::string kExternalDsn =
    "msg=\"Using DANGEROUS_EXTERNAL_DATABASE_DSN - connecting to external database instead of internal "
    "PostgreSQL\"";
const std::string kExternalValkey =
    "msg=\"Using DANGEROUS_VALKEY_* variables - connecting to external Valkey instead of internal instance\"";
const std::string kSuccess = testsupport::kSettingsLoadedLine;
const std::string kGuard =
    "msg=\"cleanup_test_db must run with IsTesting=true (binary name must contain 'test')\"";
const std::string kBoolRule = " (use 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)";

struct FailureCase {
  const char* name;
  Edits edits;
  std::optional<std::string> dotenv;  // nullopt: no ".env" file
  std::vector<std::string> wantAfterLoad;  // the lines after "Successfully loaded .env"
  const char* argv0 = "/opt/bin/cleanup_test_db";
};

Outcome runCommand(const ScratchTree& tree, const FailureCase& c) {
  if (c.dotenv) tree.WriteDotenv(*c.dotenv);
  return RunProgram(testsupport::CommandBinary(), c.argv0, {}, Edited(TestingEnv(), c.edits), tree.Backend());
}

// Each line of the loader's failure table stops the run at once with
// status 1, and nothing it prints holds a password.
TEST(Loader, EveryFaultStopsTheRunWithItsLine) {
  const FailureCase cases[] = {
      {"invalid boolean", {{"VALKEY_IS_SSL", "yes"}}, "", {
       "msg=\"Configuration could not be loaded\" error=\"parsing field ValkeyIsSsl env VALKEY_IS_SSL: invalid "
       "boolean \\\"yes\\\"" + kBoolRule + "\""}},
      {"octal digit out of range", {{"SMTP_PORT", "09"}}, "", {
       "msg=\"Configuration could not be loaded\" error=\"parsing field SMTPPort env SMTP_PORT: invalid integer "
       "\\\"09\\\" (\\\"9\\\" is not a base-8 digit)\""}},
      {"SMTP host without port", {{"SMTP_HOST", "mail.local"}}, "",
       {"msg=\"SMTP_PORT must be a positive integer when SMTP_HOST is set\" value=0"}},
      {"SMTP port from .env not positive", {{"SMTP_HOST", "mail.local"}}, "SMTP_PORT=-5\n",
       {"msg=\"SMTP_PORT must be a positive integer when SMTP_HOST is set\" value=-5"}},
      {"test DSN checked before the external override",
       {{"TEST_DATABASE_DSN", std::nullopt},
        {"DANGEROUS_EXTERNAL_DATABASE_DSN", "postgres://u:s3cret-ext@ext/db"}},
       "", {"msg=\"TEST_DATABASE_DSN is empty\""}},
      {"empty test DSN counts as absent", {{"TEST_DATABASE_DSN", ""}}, "TEST_DATABASE_DSN=from-file\n",
       {"msg=\"TEST_DATABASE_DSN is empty\""}},
      {"DSN missing outside testing mode", {{"DATABASE_DSN", std::nullopt}}, "", {"msg=\"DATABASE_DSN is empty\""},
       "/opt/bin/cleanup"},
      {"ENV_MODE missing", {{"ENV_MODE", std::nullopt}}, "", {"msg=\"ENV_MODE is empty\""}},
      {"ENV_MODE with a capital", {{"ENV_MODE", "Production"}}, "", {"msg=\"ENV_MODE is invalid\" mode=Production"}},
      {"ENV_MODE from .env: escapes before references", {{"ENV_MODE", std::nullopt}},
       "A=development\nENV_MODE=\"x\\\\$A\"\n", {"msg=\"ENV_MODE is invalid\" mode=x$A"}},
      {"ENV_MODE .env line NAME= counts as absent", {{"ENV_MODE", std::nullopt}}, "ENV_MODE=\n",
       {"msg=\"ENV_MODE is empty\""}},
      {"Valkey host needed despite the override",
       {{"VALKEY_HOST", std::nullopt}, {"DANGEROUS_VALKEY_HOST", "ext.example"}}, "",
       {kModeLoaded, "msg=\"VALKEY_HOST is empty\""}},
      {"empty Valkey host beats .env", {{"VALKEY_HOST", ""}}, "VALKEY_HOST=from-file\n",
       {kModeLoaded, "msg=\"VALKEY_HOST is empty\""}},
      {"Valkey port missing", {{"VALKEY_PORT", std::nullopt}, {"DANGEROUS_VALKEY_PORT", "7000"}}, "",
       {kModeLoaded, "msg=\"VALKEY_PORT is empty\""}},
      {"overrides warn, then a port is missing",
       {{"DANGEROUS_EXTERNAL_DATABASE_DSN", "postgres://u:s3cret-ext@ext/db"},
        {"DANGEROUS_VALKEY_HOST", "ext.example"}, {"DANGEROUS_VALKEY_PASSWORD", "s3cret-dangerous"},
        {"TEST_NAS_PORT", std::nullopt}},
       "", {kExternalDsn, kModeLoaded, kExternalValkey, "msg=\"TEST_NAS_PORT is empty\""}},
      {"several ports missing: the first in order",
       {{"TEST_LOGICAL_POSTGRES_15_PORT", std::nullopt}, {"TEST_PHYSICAL_POSTGRES_17_PORT", ""},
        {"TEST_MINIO_PORT", std::nullopt}},
       "", {kModeLoaded, "msg=\"TEST_LOGICAL_POSTGRES_15_PORT is empty\""}},
  };
  for (const FailureCase& c : cases) {
    ScratchTree tree;
    Outcome got = runCommand(tree, c);
    std::vector<std::string> want = {kTrying + tree.EnvPath(), kLoaded + tree.EnvPath()};
    want.insert(want.end(), c.wantAfterLoad.begin(), c.wantAfterLoad.end());
    EXPECT_EQ(got.lines, want) << c.name;
    EXPECT_EQ(got.exitCode, 1) << c.name;
    EXPECT_FALSE(got.leaked) << c.name << ": a password reached the output";
  }
}

TEST(Loader, DotenvFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> dotenv;  // nullopt: no ".env" file, unless make makes one
    std::string error;  // as quoted in the line; "{path}" stands for the file's path
    void (*make)(const std::string& envPath) = nullptr;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "open {path}: No such file or directory"},
      {"malformed name", "GOOD=1\nBAD-NAME=s3cret-file\n",
       "unexpected character \\\"-\\\" in variable name on line 2"},
      {"no separator before a password", "GOOD=1\nVALKEY_PASSWORD s3cret-file\n",
       "unexpected character \\\" \\\" in variable name on line 2"},
      {"a password continued after a backslash", "GOOD=1\nVALKEY_PASSWORD=ab\\\ns3cretrest\n",
       "unexpected character \\\"\\\\n\\\" in variable name on line 3"},
      {"unterminated quote", "PASSWORD=\"s3cret-file\n", "unterminated quoted value PASSWORD"},
      {"value too long after expansion", "S=s3cret-file\n" + testsupport::DoublingDotenv(21), "value of A21 too long"},
      {"a FIFO", std::nullopt, "open {path}: not a regular file",
       [](const std::string& envPath) { ASSERT_EQ(mkfifo(envPath.c_str(), 0600), 0); }},
      {"a link to a device", std::nullopt, "open {path}: not a regular file",
       [](const std::string& envPath) { fs::create_symlink("/dev/null", envPath); }},
  };
  for (const Case& c : cases) {
    ScratchTree tree;
    if (c.dotenv) tree.WriteDotenv(*c.dotenv);
    if (c.make) c.make(tree.EnvPath());
    Outcome got = RunProgram(testsupport::CommandBinary(), "cleanup_test_db", {}, TestingEnv(), tree.Backend());
    std::string error = c.error;
    if (size_t at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, tree.EnvPath());
    EXPECT_EQ(got.lines, (std::vector<std::string>{
                             kTrying + tree.EnvPath(),
                             "msg=\"Error loading .env file from repo root\" path=" + tree.EnvPath() + " error=\"" +
                                 error + "\"",
                         }))
        << c.name;
    EXPECT_EQ(got.exitCode, 1) << c.name;
    EXPECT_FALSE(got.leaked) << c.name << ": a password reached the output";
  }
}

// An exception out of the loader (here out of memory) ends the run with
// its own line, not with an unloaded record.
TEST(Loader, AFailureOutOfTheLoaderEndsTheRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  ScratchTree tree;
  tree.WriteDotenv(testsupport::ManyMebibyteValuesDotenv());
  testsupport::RunOptions options;
  options.argv = testsupport::UnderSmallAddressSpace(testsupport::CommandBinary().string());
  options.env = TestingEnv();
  options.cwd = tree.Backend();
  Outcome got = Collect(testsupport::Run(options));
  EXPECT_EQ(got.lines, (std::vector<std::string>{kTrying + tree.EnvPath(),
                                                 "msg=\"failed to load settings\" error=std::bad_alloc"}));
  EXPECT_EQ(got.exitCode, 1);
}

TEST(Loader, EachRequiredTestPortInOrder) {
  const auto& keys = kRequiredTestPorts;
  ScratchTree tree;
  tree.WriteDotenv("");
  // Removing a key and every key after it must name that key.
  for (size_t i = 0; i < std::size(keys); ++i) {
    Edits edits;
    for (size_t k = i; k < std::size(keys); ++k) edits.push_back({keys[k], std::nullopt});
    Outcome got =
        RunProgram(testsupport::CommandBinary(), "cleanup_test_db", {}, Edited(TestingEnv(), edits), tree.Backend());
    EXPECT_EQ(got.lines, (std::vector<std::string>{kTrying + tree.EnvPath(), kLoaded + tree.EnvPath(), kModeLoaded,
                                                   "msg=\"" + std::string(keys[i]) + " is empty\""}))
        << keys[i];
    EXPECT_EQ(got.exitCode, 1) << keys[i];
  }
}

// Outside testing mode no port is required, the external connection
// string stands in for DATABASE_DSN, and the driver's guard ends the run.
TEST(Loader, CompleteRunOutsideTestingMode) {
  ScratchTree tree;
  tree.WriteDotenv("# demo\nENV_MODE=production\n");
  Env env = {{"VALKEY_HOST", "127.0.0.1"},
             {"VALKEY_PORT", "6379"},
             {"SHOW_DB_INSTALLATION_VERIFICATION_LOGS", "0"},
             {"DANGEROUS_EXTERNAL_DATABASE_DSN", "postgres://u:s3cret-ext@ext/db"}};
  Outcome got = RunProgram(testsupport::CommandBinary(), "/opt/bin/cleanup", {}, env, tree.Backend() / "cmd/x");
  EXPECT_EQ(got.lines, (std::vector<std::string>{kTrying + tree.EnvPath(), kLoaded + tree.EnvPath(), kExternalDsn,
                                                 "msg=\"ENV_MODE loaded\" mode=production", kSuccess, kGuard}));
  EXPECT_EQ(got.exitCode, 1);
  EXPECT_FALSE(got.leaked);
}

// In testing mode a complete configuration passes the loader; what the
// stages do afterwards is not the loader's business.
TEST(Loader, CompleteRunInTestingMode) {
  ScratchTree tree;
  tree.WriteDotenv("VALKEY_USERNAME=demo\n");
  Outcome got = RunProgram(testsupport::CommandBinary(), "cleanup_test_db", {}, TestingEnv(), tree.Backend());
  std::vector<std::string> want = {kTrying + tree.EnvPath(), kLoaded + tree.EnvPath(), kModeLoaded, kSuccess};
  ASSERT_GE(got.lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.lines.begin(), got.lines.begin() + want.size()), want);
  EXPECT_FALSE(got.leaked);
}

// ENV_MODE invalid stops before the client tools check, which would
// otherwise fail here for want of a tools tree; with ENV_MODE valid the
// check runs before the Valkey checks.
TEST(Loader, ClientToolsCheckComesAfterEnvModeAndBeforeValkey) {
  ScratchTree tree(/*withTools=*/false);
  tree.WriteDotenv("");
  const std::string start = kTrying + tree.EnvPath();
  const std::string loaded = kLoaded + tree.EnvPath();
  Outcome invalid = RunProgram(testsupport::CommandBinary(), "cleanup_test_db", {},
                               Edited(TestingEnv(), {{"ENV_MODE", "dev"}, {"VALKEY_HOST", std::nullopt}}),
                               tree.Backend());
  EXPECT_EQ(invalid.lines, (std::vector<std::string>{start, loaded, "msg=\"ENV_MODE is invalid\" mode=dev"}));
  EXPECT_EQ(invalid.exitCode, 1);
  Outcome valid = RunProgram(testsupport::CommandBinary(), "cleanup_test_db", {},
                             Edited(TestingEnv(), {{"VALKEY_HOST", std::nullopt}}), tree.Backend());
  EXPECT_EQ(valid.lines, (std::vector<std::string>{
                             start, loaded, kModeLoaded,
                             "msg=\"client tools directory not found\" error=\"could not locate assets/tools/x64 "
                             "starting from " + tree.Backend().string() + "\""}));
  EXPECT_EQ(valid.exitCode, 1);
}

std::vector<std::string> missingDotenv(const std::string& envPath) {
  return {kTrying + envPath, "msg=\"Error loading .env file from repo root\" path=" + envPath +
                                 " error=\"open " + envPath + ": No such file or directory\""};
}

// Where the walk for the manifest stops, seen in the path the loader
// tries. PWD counts only when it names the working directory.
TEST(Loader, SourceRootWalk) {
  ScratchTree tree;
  const fs::path root = tree.Root();
  fs::create_directories(root / "alt");
  fs::create_symlink(tree.Backend(), root / "alt" / "link");
  testsupport::TempDir bare;  // no manifest anywhere up to "/"
  const fs::path nowhere = fs::canonical(bare.Path()) / "a" / "b";
  fs::create_directories(nowhere);
  if (fs::exists("/.env") || fs::exists("/CMakePresets.json")) GTEST_SKIP() << "this machine has files at /";
  struct Case {
    const char* name;
    fs::path cwd;
    std::optional<std::string> pwd;
    std::string envPath;
  };
  const Case cases[] = {
      {"manifest above the working directory", tree.Backend() / "cmd/x", std::nullopt, tree.EnvPath()},
      {"manifest in the working directory", tree.Backend(), std::nullopt, tree.EnvPath()},
      {"no manifest up to the root", nowhere, std::nullopt, "/.env"},
      {"PWD through a link", tree.Backend() / "cmd/x", (root / "alt/link/cmd/x").string(),
       (root / "alt/.env").string()},
      {"PWD naming another directory", tree.Backend() / "cmd/x", (root / "alt").string(), tree.EnvPath()},
      {"PWD relative", tree.Backend() / "cmd/x", std::string("alt/link/cmd/x"), tree.EnvPath()},
  };
  for (const Case& c : cases) {
    Env env = TestingEnv();
    if (c.pwd) env["PWD"] = *c.pwd;
    Outcome got = RunProgram(testsupport::CommandBinary(), "cleanup_test_db", {}, env, c.cwd);
    EXPECT_EQ(got.lines, missingDotenv(c.envPath)) << c.name;
    EXPECT_EQ(got.exitCode, 1) << c.name;
  }
}

// A working directory that was removed: the loader warns and goes on
// with "." as the start of the walk.
TEST(Loader, RemovedWorkingDirectory) {
  testsupport::TempDir tmp;
  const fs::path gone = tmp.Path() / "gone";
  fs::create_directories(gone);
  testsupport::RunOptions options;
  options.argv = {"/bin/sh", "-c", "cd \"$0\" && /bin/rmdir \"$0\" && exec \"$1\"", gone.string(),
                  testsupport::CommandBinary().string()};
  options.env = TestingEnv();
  Outcome got = Collect(testsupport::Run(options));
  std::vector<std::string> want = {
      "msg=\"could not get current working directory\" error=\"getcwd: No such file or directory\""};
  for (const std::string& line : missingDotenv(".env")) want.push_back(line);
  EXPECT_EQ(got.lines, want);
  EXPECT_EQ(got.exitCode, 1);
}

}  // namespace
}  // namespace config::testing
