#pragma once

// Helpers for the tests that run the built command and config_probe in
// throwaway source trees.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/instances.h"
#include "testsupport/process.h"
#include "testsupport/tools_tree.h"

namespace config::testing {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

// The ports a testing run requires, in the order the loader checks them:
// those of the test instances, then those of the object stores and the NAS.
inline const std::vector<std::string> kRequiredTestPorts = [] {
  std::vector<std::string> keys;
  for (const TestInstance& instance : kTestInstances) keys.push_back(instance.portKey);
  for (const char* key : {"TEST_MINIO_PORT", "TEST_MINIO_CONSOLE_PORT", "TEST_AZURITE_BLOB_PORT", "TEST_NAS_PORT"}) {
    keys.push_back(key);
  }
  return keys;
}();

// Settings that pass the loader in testing mode and outside it. The
// passwords carry the marker "s3cret", which no line of output may ever
// contain. Valkey is on port 0, where no server can listen, so a run that
// gets past the loader cannot touch anybody's cache.
inline Env TestingEnv() {
  Env env = {
      {"ENV_MODE", "development"},
      {"DATABASE_DSN", "host=127.0.0.1 dbname=main user=u password=s3cret-main"},
      {"TEST_DATABASE_DSN", "host=127.0.0.1 dbname=meta user=u password=s3cret-meta"},
      {"VALKEY_HOST", "127.0.0.1"},
      {"VALKEY_PORT", "0"},
      {"VALKEY_PASSWORD", "s3cret-valkey"},
      {"SHOW_DB_INSTALLATION_VERIFICATION_LOGS", "false"},
  };
  int port = 5501;
  for (const std::string& key : kRequiredTestPorts) env[key] = std::to_string(port++);
  return env;
}

// Changes to a base environment: a value sets the variable, nullopt
// removes it.
using Edits = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline Env Edited(Env env, const Edits& edits) {
  for (const auto& [key, value] : edits) {
    if (value) env[key] = *value;
    else env.erase(key);
  }
  return env;
}

// A source tree in a temp dir: <root>/backend holds the manifest,
// <root>/backend/cmd/x is a deeper directory, <root> holds the tools tree.
class SourceTree {
 public:
  explicit SourceTree(bool withTools = true) : root_(fs::canonical(tmp_.Path())) {
    testsupport::WriteFile(root_ / "backend" / "CMakePresets.json", "{}\n");
    fs::create_directories(root_ / "backend" / "cmd" / "x");
    if (withTools) testsupport::MakeToolsTree(root_);
  }
  const fs::path& Root() const { return root_; }
  fs::path Backend() const { return root_ / "backend"; }
  std::string EnvPath() const { return (root_ / ".env").string(); }
  void WriteDotenv(const std::string& text) const { testsupport::WriteFile(root_ / ".env", text); }

 private:
  testsupport::TempDir tmp_;
  fs::path root_;
};

struct Outcome {
  int exitCode = -1;
  std::vector<std::string> lines;  // log lines without time, logger start-up lines left out
  std::map<std::string, std::string> fields;  // config_probe's "field Name=value" lines
  bool leaked = false;  // some output holds a password marker
};

// The loader's log lines: every time-stamped line without its time, after
// the logger's own two start-up lines.
inline Outcome Collect(const testsupport::RunResult& r) {
  Outcome o;
  o.exitCode = r.exitCode;
  o.leaked = r.out.find("s3cret") != std::string::npos || r.err.find("s3cret") != std::string::npos;
  for (const std::string& line : testsupport::Lines(r.out)) {
    if (line.rfind("field ", 0) == 0) {
      size_t eq = line.find('=');
      o.fields[line.substr(6, eq - 6)] = line.substr(eq + 1);
      continue;
    }
    if (line.rfind("time=\"", 0) != 0) continue;
    std::string rest = testsupport::WithoutTime(line);
    if (rest == "msg=\"Text structured logger initialized\"" || rest == "msg=\"VictoriaLogs disabled\"") continue;
    o.lines.push_back(rest);
  }
  return o;
}

inline Outcome RunProgram(const fs::path& program, const std::string& argv0, const std::vector<std::string>& args,
                          const Env& env, const fs::path& cwd) {
  testsupport::RunOptions options;
  options.argv = {program.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.argv0 = argv0;
  options.env = env;
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(30);
  return Collect(testsupport::Run(options));
}

inline fs::path ProbeBinary() { return CONFIG_PROBE_PATH; }

}  // namespace config::testing
