// The scripts and the test support choose the same cache server program:
// valkey-server on PATH, else a finished Valkey build in the build cache,
// else redis-server. Each case lays out a PATH and a cache of its own and
// asks both.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "e2e/e2e_support.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/scoped_env.h"

namespace {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

void linkProgram(const fs::path& bin, const std::string& name) {
  testsupport::RunOptions options;
  options.argv = {"/bin/sh", "-c", "command -v " + name};
  options.env = {{"PATH", getenv("PATH")}};
  const std::string found = testsupport::Run(options).out;
  ASSERT_FALSE(found.empty()) << name << " is not installed";
  fs::create_symlink(found.substr(0, found.size() - 1), bin / name);
}

struct Case {
  std::string name;
  bool valkeyOnPath, builtInCache, stamped;
  std::string chosen;  // relative to the case's folder
};

TEST(CacheServerChoice, TheScriptsChooseAsTheTestSupportDoes) {
  const Case cases[] = {
      {"redis-server alone", false, false, false, "bin/redis-server"},
      {"valkey-server on PATH", true, true, true, "bin/valkey-server"},
      {"a finished build in the cache", false, true, true, "cache/valkey-8.0.1/bin/valkey-server"},
      {"an unfinished build in the cache", false, true, false, "bin/redis-server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path bin = dir.Path() / "bin";
    fs::create_directories(bin);
    for (const char* program : {"redis-server", "id", "sed", "basename", "dirname", "cat"}) linkProgram(bin, program);
    if (c.valkeyOnPath) testsupport::WriteFile(bin / "valkey-server", "#!/bin/sh\n", 0755);
    const fs::path build = dir.Path() / "cache" / "valkey-8.0.1";
    if (c.builtInCache) testsupport::WriteFile(build / "bin" / "valkey-server", "#!/bin/sh\n", 0755);
    if (c.stamped) testsupport::WriteFile(build / "stamp", "pinned\n");

    ScopedEnv path("PATH", bin.c_str());
    ScopedEnv cache("CLEANUP_TESTENV_CACHE", (dir.Path() / "cache").c_str());
    EXPECT_EQ(testsupport::CacheServerProgram(), dir.Path() / c.chosen);

    const fs::path scripts = e2e::ScriptsDir();
    testsupport::RunOptions options;
    options.argv = {"/bin/bash", "-c",
                    "set -eu; . \"$1/lib/testenv/common.sh\"; . \"$1/lib/testenv/builds.sh\"; . \"$1/lib/valkey.sh\"; "
                    "cache_server_program",
                    "-", scripts.string()};
    options.env = {{"PATH", bin.string()}, {"CLEANUP_TESTENV_CACHE", (dir.Path() / "cache").string()}};
    testsupport::RunResult r = testsupport::Run(options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, (dir.Path() / c.chosen).string() + "\n");
  }
}

}  // namespace
