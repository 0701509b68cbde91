// A standard output that nobody reads: the command sits waiting to write
// its lines, and a SIGINT or SIGTERM still ends it within a few seconds,
// with the signal's status; the lines that found no room are lost.

#include <gtest/gtest.h>
#include <signal.h>

#include "faults/fault_support.h"
#include "faults/running_command.h"
#include "testsupport/http_sink.h"
#include "testsupport/pipes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  std::vector<std::string> args;
  bool shipping;  // VictoriaLogs on: its own lines go to standard output too
  int signal;
  int status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UnreadStdout : public ::testing::TestWithParam<Case> {};

// The pipe is full before the command writes its first line, so every line
// it writes waits for a reader that never comes, and the signal finds it
// waiting there.
TEST_P(UnreadStdout, ASignalEndsTheRunWithinSeconds) {
  const Case& c = GetParam();
  testsupport::HttpSink sink;
  faults::Settings settings = faults::BaseSettings();
  if (c.shipping) settings["VICTORIA_LOGS_URL"] = sink.URL();
  faults::SourceTree tree;
  testsupport::RunOptions options = tree.Prepare(settings, 20s);
  for (const std::string& a : c.args) options.argv.push_back(a);

  testsupport::Pipe out = testsupport::NewPipe(4096);
  const std::string filler(testsupport::FillPipe(out.write.Get()), 'f');
  faults::RunningCommand command(options, -1, out.write.Get());
  ASSERT_TRUE(command.WaitHandles(c.signal, 20s));
  command.Signal(c.signal);
  const auto signalled = Clock::now();
  testsupport::RunResult r = command.Wait();
  const auto elapsed = Clock::now() - signalled;

  ASSERT_FALSE(r.timedOut) << "the run did not end after the signal";
  EXPECT_EQ(r.exitCode, c.status);
  // Once the signal came, the logger's lines wait half a second in all, and
  // the shipping's own lines, on a sink of their own, another half.
  EXPECT_LT(elapsed, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  EXPECT_EQ(testsupport::DrainPipe(out.read.Get()), filler);  // not a byte of a torn line
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadStdout,
                         ::testing::Values(Case{"DryRunSigterm", {"-n"}, false, SIGTERM, 143},
                                           Case{"RunSigint", {}, false, SIGINT, 130},
                                           Case{"ShippingRunSigterm", {"--jobs", "4"}, true, SIGTERM, 143}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
