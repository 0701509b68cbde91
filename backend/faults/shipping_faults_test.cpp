// Log shipping to a VictoriaLogs address that accepts the connection and
// never answers: the run still ends with its own status and its own ERROR
// line, after the bounded wait for the shipping threads rather than the
// ten-second request limit.

#include <gtest/gtest.h>

#include <iostream>

#include "faults/fault_support.h"
#include "testsupport/garbage_server.h"
#include "testsupport/http_sink.h"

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
  faults::ScratchTree tree;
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
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Every line of a run without its leading time field, in either format.
std::vector<std::string> timelessLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : testsupport::Lines(out)) {
    std::string text = testsupport::WithoutTime(line);
    if (text == line && line.rfind("time=", 0) == 0) text = line.substr(line.find(' ') + 1);
    lines.push_back(text);
  }
  return lines;
}

// A VictoriaLogs server that answers 500 with a body of any length costs
// the run no more memory than a plain 500 (a few KiB of the body are read),
// and the run says and does the same.
TEST(ErrorBody, AHugeOrEndlessBodyCostsWhatAPlainErrorCosts) {
  faults::Settings settings = faults::BaseSettings();
  settings["VICTORIA_LOGS_USERNAME"] = "ops";
  settings["VICTORIA_LOGS_PASSWORD"] = faults::kShippingPassword;
  faults::ScratchTree tree;
  auto runAgainst = [&](const testsupport::SinkAnswer& answer) {
    testsupport::HttpSink sink;
    sink.KeepRequests(false);
    sink.Answer({answer});
    settings["VICTORIA_LOGS_URL"] = sink.URL();
    return tree.Run(settings, 30s);
  };
  const testsupport::RunResult plain = runAgainst({500, "internal error"});
  faults::ExpectFailedRun(plain);
  std::cout << "peak RSS with a plain 500: " << plain.peakRssKiB << " KiB\n";
  const struct {
    const char* name;
    uint64_t bodyBytes;
  } cases[] = {{"a 1 GiB body", uint64_t{1} << 30}, {"an endless body", testsupport::kEndlessBody}};
  for (const auto& c : cases) {
    testsupport::RunResult r = runAgainst({500, "", c.bodyBytes});
    faults::ExpectFailedRun(r);
    std::cout << "peak RSS with " << c.name << ": " << r.peakRssKiB << " KiB\n";
    EXPECT_LT(r.peakRssKiB, plain.peakRssKiB + 16 * 1024) << c.name;
    EXPECT_EQ(timelessLines(r.out), timelessLines(plain.out)) << c.name;
  }
}

}  // namespace
