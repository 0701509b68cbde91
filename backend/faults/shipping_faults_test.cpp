// Log shipping to a VictoriaLogs address that accepts the connection and
// never answers: the run still ends with its own status and its own ERROR
// line, after the bounded wait for the shipping threads rather than the
// ten-second request limit.

#include <gtest/gtest.h>

#include "faults/fault_support.h"
#include "testsupport/garbage_server.h"

namespace {

using namespace std::chrono_literals;

struct SilentSinkCase {
  const char* name;
  const char* removed;    // the setting left out of the ".env", if any
  const char* errorLine;  // the run's ERROR line, without its time
};

void PrintTo(const SilentSinkCase& c, std::ostream* os) { *os << c.name; }

class SilentSink : public ::testing::TestWithParam<SilentSinkCase> {};

TEST_P(SilentSink, TheRunEndsWithItsOwnStatusAfterTheShutdownWait) {
  testsupport::GarbageServer sink("");
  faults::Settings settings = faults::BaseSettings();
  settings["VICTORIA_LOGS_URL"] = "http://127.0.0.1:" + sink.PortText();
  settings["VICTORIA_LOGS_USERNAME"] = "ops";
  settings["VICTORIA_LOGS_PASSWORD"] = faults::kShippingPassword;
  if (*GetParam().removed != '\0') settings.erase(GetParam().removed);
  faults::SourceTree tree;
  // The writer gives up on its threads after five seconds; the limit leaves
  // room for a slow machine but not for a ten-second request.
  testsupport::RunResult r = tree.Run(settings, 9s);

  faults::ExpectFailedRun(r);
  EXPECT_GE(sink.Connections(), 1);
  std::vector<std::string> lines = testsupport::Lines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(testsupport::WithoutTime(lines[lines.size() - 2]), GetParam().errorLine) << r.out;
  // The writer's own lines carry their time unquoted, in a format of their own.
  const std::string& last = lines.back();
  ASSERT_EQ(last.rfind("time=", 0), 0u) << last;
  EXPECT_EQ(last.substr(last.find(' ') + 1),
            "level=WARN msg=\"VictoriaLogs writer shutdown timeout, some logs may be lost\"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentSink,
    ::testing::Values(
        SilentSinkCase{"AtTheLoader", "VALKEY_HOST", "msg=\"VALKEY_HOST is empty\""},
        // Nothing listens on port 1.
        SilentSinkCase{
            "AtValkey", "",
            "msg=\"failed to reset Valkey\" error=\"clear cache: dial 127.0.0.1:1: connect: Connection refused\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
