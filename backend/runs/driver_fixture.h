#pragma once

// The built command against the real test instances, a metadata server and
// a Valkey-protocol cache, shared by the tests of the process and seeded
// anew before each; every setting comes from the environment, beside an
// otherwise empty .env of the source tree. Every server logs the statements
// it runs. The process logger's lines carry no level and a clock time,
// which the comparisons leave out.

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "runs/seeded_servers.h"
#include "testsupport/instances.h"
#include "testsupport/pg_cluster.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/run_lines.h"
#include "testsupport/settings.h"
#include "testsupport/scratch_tree.h"

namespace cleanup::testing {

namespace fs = std::filesystem;
using testsupport::InstanceState;
using testsupport::kTestInstances;
using testsupport::PgCluster;
using testsupport::StateOf;

const InstanceState kClean = {"postgres,testdb", "postgres,testuser", "keep_me"};

class CleanupDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedServers();
    tree_.WriteDotenv("# settings come from the environment\n");
  }

  std::string port(size_t i) const { return instances_[i]->PortText(); }

  // Runs the command with args after its path and extra settings.
  testsupport::RunResult runCommand(const std::vector<std::string>& args = {},
                                    const std::map<std::string, std::string>& extra = {}) const {
    testsupport::SettingsChoices choices;
    choices.databaseDsn = "host=127.0.0.1 port=1 dbname=unused";
    choices.metadataDsn = metadata_->Dsn("meta");
    choices.valkeyPort = std::to_string(valkey_->Port());
    choices.valkeyPassword = kValkeyPassword;
    for (size_t i = 0; i < kTestInstances.size(); ++i) choices.instancePorts.push_back(port(i));
    choices.instancePassword = kInstancePassword;
    choices.more = {{"PATH", "/usr/bin:/bin"}};
    testsupport::Settings env = testsupport::PassingSettings(choices);
    for (const auto& [key, value] : extra) env[key] = value;
    testsupport::RunOptions options;
    options.argv = {testsupport::CommandBinary().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env;
    options.cwd = tree_.Backend();
    testsupport::RunResult r = testsupport::Run(options);
    for (const std::string& secret : {std::string(kInstancePassword), metadata_->SuperuserPassword(),
                                      std::string(kValkeyPassword)}) {
      EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << "the output holds a password";
    }
    return r;
  }

  // The lines after the settings were loaded, without their time field.
  static std::vector<std::string> stageLines(const testsupport::RunResult& r) {
    return testsupport::LinesAfterLoading(r);
  }
  std::string bound(size_t i) const {
    return " pg_label=" + std::string(kTestInstances[i].label) + " port=" + port(i);
  }
  // libpq's error for a server on 127.0.0.1:p that does not answer, as a
  // line quotes it.
  static std::string refusedText(const std::string& p) {
    return "connection to server at \\\"127.0.0.1\\\", port " + p +
           " failed: Connection refused\\n\\tIs the server running on that host and accepting TCP/IP connections?";
  }
  // The walk's error for instance i that does not answer, as a line quotes it.
  std::string stoppedInstanceError(size_t i) const {
    return "\"PG " + std::string(kTestInstances[i].label) + " on 127.0.0.1:" + port(i) + ": ping: " +
           refusedText(port(i)) + "\"";
  }
  // The driver's line for an instance that does not answer.
  std::string stoppedInstanceLine(size_t i) const {
    return "msg=\"failed to reset test PG containers\" error=" + stoppedInstanceError(i);
  }
  // What an instance that was reset from its seeded state writes.
  void appendInstanceLines(std::vector<std::string>& lines, size_t i) const {
    lines.push_back("msg=\"dropped leftover replication slot\"" + bound(i) + " slot_name=dumpvault_slot_1");
    lines.push_back("msg=\"test PG container reset complete\"" + bound(i));
  }
  static std::vector<std::string> earlierStages() {
    std::vector<std::string> lines = testsupport::kValkeyStageLines;
    for (const std::string& line : testsupport::MetadataStageLines("meta")) lines.push_back(line);
    return lines;
  }

  testsupport::ScratchTree tree_;
  // The shared servers, seeded by SetUp; a test may stop any of them.
  std::vector<std::unique_ptr<PgCluster>>& instances_ = SharedServers().instances;
  std::unique_ptr<PgCluster>& metadata_ = SharedServers().metadata;
  std::unique_ptr<testsupport::RedisServer>& valkey_ = SharedServers().valkey;
};

}  // namespace cleanup::testing
