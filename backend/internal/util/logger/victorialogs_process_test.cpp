// Runs of the built command with VictoriaLogs shipping on: what a run logs
// reaches the server before the process ends, and a server that is down or
// never answers delays the end by at most about five seconds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "testsupport/http_sink.h"
#include "testsupport/process.h"

namespace {

using namespace std::chrono;
using testing::ElementsAre;
using testing::MatchesRegex;
using testsupport::HttpSink;

constexpr const char* kTimeField = R"("_time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]*[1-9])?Z")";
constexpr const char* kWriterTime = R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) )";

// A source tree without a ".env" file: the loader stops the run at its
// first step, with status 1.
struct CommandRun {
  testsupport::TempDir root;
  testsupport::RunResult result;
  std::vector<std::string> lines;

  CommandRun(const std::string& url, milliseconds limit = 20s) {
    testsupport::WriteFile(root.Path() / "backend" / "CMakePresets.json", "{}\n");
    testsupport::RunOptions options;
    options.argv = {testsupport::CommandBinary().string()};
    options.argv0 = "cleanup_test_db";
    options.cwd = root.Path() / "backend";
    options.env = {{"PATH", "/usr/bin:/bin"},
                   {"VICTORIA_LOGS_URL", url},
                   {"VICTORIA_LOGS_USERNAME", "ops"},
                   {"VICTORIA_LOGS_PASSWORD", "pw-s3cret"}};
    options.timeout = limit;
    result = testsupport::Run(options);
    lines = testsupport::Lines(result.out);
  }
  std::string EnvPath() const { return (root.Path() / ".env").string(); }
};

// The body lines of every request, their time stamps checked and replaced.
std::vector<std::string> shippedEntries(const HttpSink& sink) {
  std::vector<std::string> out;
  std::regex time(kTimeField);
  for (const auto& r : sink.Requests()) {
    for (const std::string& line : testsupport::Lines(r.body)) {
      EXPECT_TRUE(std::regex_search(line, time)) << line;
      out.push_back(std::regex_replace(line, time, R"("_time":T)"));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ShippingRun, DeliversEverythingLoggedBeforeTheLoaderStopsTheRun) {
  HttpSink sink;
  CommandRun run(sink.URL());
  EXPECT_EQ(run.result.exitCode, 1);
  std::string env = run.EnvPath();
  std::string openError = "open " + env + ": No such file or directory";
  EXPECT_THAT(shippedEntries(sink),
              ElementsAre(R"({"_time":T,"_msg":"Error loading .env file from repo root","level":"ERROR","Attrs":{"error":")" +
                              openError + R"(","path":")" + env + R"("}})",
                          R"({"_time":T,"_msg":"Text structured logger initialized","level":"INFO","Attrs":{}})",
                          R"({"_time":T,"_msg":"Trying to load .env","level":"INFO","Attrs":{"path":")" + env + R"("}})",
                          R"({"_time":T,"_msg":"VictoriaLogs enabled","level":"INFO","Attrs":{}})"));
  for (const auto& r : sink.Requests()) {
    EXPECT_EQ(r.target, "/insert/jsonline?_stream_fields=level&_msg_field=_msg");
    EXPECT_EQ(r.headers.at("authorization"), "Basic b3BzOnB3LXMzY3JldA==");
  }
  ASSERT_FALSE(run.lines.empty());
  EXPECT_THAT(run.lines.back(), MatchesRegex(std::string(kWriterTime) +
                                             R"(level=INFO msg="VictoriaLogs writer shutdown gracefully")"));
  EXPECT_EQ(run.result.out.find("pw-s3cret"), std::string::npos);
}

// The first attempt fails at once and the five-second delay before the
// second is waited out, so the shutdown's wait ends first: no further
// attempt, no report of four failed attempts, the warning last.
TEST(ShippingRun, ADownServerEndsTheRunAtTheShutdownWaitDuringTheRetryDelay) {
  CommandRun run("http://127.0.0.1:" + std::to_string(testsupport::FreePort()), 9s);
  ASSERT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.exitCode, 1);
  for (const std::string& line : run.lines) EXPECT_EQ(line.find("after 4 attempts"), std::string::npos) << line;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_THAT(run.lines.back(),
              MatchesRegex(std::string(kWriterTime) +
                           R"(level=WARN msg="VictoriaLogs writer shutdown timeout, some logs may be lost")"));
  EXPECT_EQ(run.result.out.find("pw-s3cret"), std::string::npos);
}

TEST(ShippingRun, AServerThatNeverAnswersDelaysTheEndByTheShutdownWait) {
  HttpSink sink;
  sink.Hold();
  // The writer gives up after five seconds; the limit leaves room for a
  // slow machine but not for the ten-second request limit.
  CommandRun run(sink.URL(), 9s);
  ASSERT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.exitCode, 1);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_THAT(run.lines.back(),
              MatchesRegex(std::string(kWriterTime) +
                           R"(level=WARN msg="VictoriaLogs writer shutdown timeout, some logs may be lost")"));
}

}  // namespace
