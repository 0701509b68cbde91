// The loader changes the process environment (the ".env" file's variables,
// the empty ones removed) after the logger's writer threads have started.
// A run of env_change_probe, with shipping on to a local server and a
// thread that reads the environment throughout, shows that no thread reads
// an array while it is changed (ThreadSanitizer sees the probe's getenv)
// and that the writer's threads read no environment at all.

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/config/instances.h"
#include "testsupport/http_sink.h"
#include "testsupport/process.h"
#include "testsupport/run_lines.h"
#include "testsupport/settings.h"
#include "testsupport/scratch_tree.h"

namespace config {
namespace {

TEST(EnvironmentChange, NoThreadReadsTheEnvironmentWhileTheLoaderChangesIt) {
  testsupport::HttpSink sink;
  sink.KeepRequests(false);
  testsupport::SettingsChoices choices;
  choices.databaseDsn = "host=127.0.0.1 dbname=main user=u password=s3cret-main";
  choices.metadataDsn = "host=127.0.0.1 dbname=meta user=u password=s3cret-meta";
  choices.valkeyPort = "0";
  choices.instancePorts.assign(kTestInstances.size(), "5501");
  choices.more = {{"SHOW_DB_INSTALLATION_VERIFICATION_LOGS", "false"},
                  {"VICTORIA_LOGS_URL", sink.URL()},
                  {"VICTORIA_LOGS_USERNAME", "ops"},
                  {"VICTORIA_LOGS_PASSWORD", "s3cret-logs"}};
  for (int i = 0; i < 300; ++i) choices.more["ENV_PROBE_SET_" + std::to_string(i)] = "value-" + std::to_string(i);
  for (int i = 0; i < 100; ++i) choices.more["ENV_PROBE_EMPTY_" + std::to_string(i)] = "";
  testsupport::ScratchTree tree;
  testsupport::RunOptions options = tree.Prepare(testsupport::PassingSettings(choices));
  options.argv = {ENV_CHANGE_PROBE};
  options.argv0 = "cleanup_test_db";  // testing mode
  options.env["ENV_PROBE_EMPTY_FROM_ENV"] = "";

  testsupport::RunResult r = testsupport::Run(options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");  // where ThreadSanitizer reports a race
  std::vector<std::string> lines = testsupport::Lines(r.out);
  EXPECT_TRUE(std::ranges::any_of(
      lines, [](const std::string& line) { return line.find(testsupport::kSettingsLoadedLine) != std::string::npos; }));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"environment reads on the writer's threads: 0 ()", "empty variables: 0"}));
  EXPECT_GT(sink.Entries(), 0u);  // the writer shipped while the loader ran
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace config
