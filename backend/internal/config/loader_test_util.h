#pragma once

// Helpers for the tests that run the built command and config_probe in
// throwaway source trees.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/instances.h"
#include "testsupport/process.h"
#include "testsupport/run_lines.h"
#include "testsupport/settings.h"
#include "testsupport/scratch_tree.h"

namespace config::testing {

namespace fs = std::filesystem;

using Env = testsupport::Settings;

// The ports a testing run requires, in the order the loader checks them.
using testsupport::kRequiredTestPorts;

// Settings that pass the loader in testing mode and outside it. The
// passwords carry the marker "s3cret", which no line of output may ever
// contain. Valkey is on port 0, where no server can listen, so a run that
// gets past the loader cannot touch anybody's cache. The required ports
// are 5501, 5502, ... in the loader's order.
inline Env TestingEnv() {
  testsupport::SettingsChoices choices;
  choices.databaseDsn = "host=127.0.0.1 dbname=main user=u password=s3cret-main";
  choices.metadataDsn = "host=127.0.0.1 dbname=meta user=u password=s3cret-meta";
  choices.valkeyPort = "0";
  choices.valkeyPassword = "s3cret-valkey";
  int port = 5501;
  choices.instancePorts.resize(kTestInstances.size());
  for (std::string& p : choices.instancePorts) p = std::to_string(port++);
  for (std::string& p : choices.servicePorts) p = std::to_string(port++);
  choices.more = {{"SHOW_DB_INSTALLATION_VERIFICATION_LOGS", "false"}};
  return testsupport::PassingSettings(choices);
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
using testsupport::ScratchTree;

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
    if (std::ranges::find(testsupport::kLoggerStartLines, rest) != testsupport::kLoggerStartLines.end()) continue;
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
