// A standard output that nobody reads: the command sits waiting to write
// its lines, and a SIGINT or SIGTERM still ends it within a few seconds,
// with the signal's status; the lines that found no room are lost. A
// standard output that cannot be written (a full device, a file too large)
// does not stop the run either, but at its end one line on standard error
// says so and a status 0 becomes 1; a reader that went away changes nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>


#include "faults/fault_support.h"
#include "faults/running_command.h"
#include "testsupport/http_sink.h"
#include "testsupport/instances.h"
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
  faults::ScratchTree tree;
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

// Where a failing run's standard output goes.
enum class Output { DevFull, ReaderGone, FileTooLarge };

struct FailingCase {
  const char* name;
  Output output;
  int status;
  std::string err;  // all of standard error
};

const std::string kCannotWrite = "cleanup_test_db: cannot write to standard output: ";

// The run's standard output as the case has it; file is the path of a
// regular file the test may use.
testsupport::UniqueFd openOutput(Output output, const std::string& file) {
  switch (output) {
    case Output::DevFull: return testsupport::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    case Output::ReaderGone: {
      testsupport::Pipe p = testsupport::MakePipe();
      p.read.Reset();
      return std::move(p.write);
    }
    case Output::FileTooLarge: break;
  }
  return testsupport::UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// A whole run whose servers are all there, so that it would end with 0:
// whatever happens to its standard output, every stage does its work, and
// only the end of the run tells whether its lines could be written.
TEST(FailingStdout, TheRunDoesItsWorkAndItsEndSaysWhetherItsLinesWereWritten) {
  faults::FirstStages first = faults::StartFirstStages();
  std::unique_ptr<testsupport::PgCluster> instance = faults::StartSeededInstance();
  faults::SetInstancePorts(first.settings, instance->PortText());
  faults::ScratchTree tree;
  testsupport::TempDir dir;
  const std::string file = (dir.Path() / "out.log").string();
  // The file takes the first line and a few bytes of the second, which is
  // then torn; nothing more follows.
  const std::string firstLine = "Logger: loaded .env from " + tree.EnvPath() + "\n";
  const std::string torn = firstLine + "Victo";

  const FailingCase cases[] = {
      {"a full device", Output::DevFull, 1, kCannotWrite + "No space left on device\n"},
      {"a reader gone", Output::ReaderGone, 0, ""},
      {"a file too large", Output::FileTooLarge, 1, kCannotWrite + "File too large\n"},
  };
  for (const FailingCase& c : cases) {
    if (&c != &cases[0]) {
      first.valkey->Command({"SET", "key:0", "1"});
      first.metadata->Exec("CREATE TABLE records(id int)", "meta");
      instance->Exec("CREATE DATABASE leftover");
    }
    testsupport::RunOptions options = tree.Prepare(first.settings);
    if (c.output == Output::FileTooLarge) options.fileSizeLimit = torn.size();
    testsupport::UniqueFd out = openOutput(c.output, file);
    ASSERT_TRUE(out.Valid()) << c.name;
    faults::RunningCommand command(options, -1, out.Get());
    testsupport::RunResult r = command.Wait();

    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.exitCode, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(first.valkey->Command({"DBSIZE"}), "0") << c.name;
    EXPECT_FALSE(faults::HasRecords(*first.metadata)) << c.name;
    EXPECT_EQ(testsupport::StateOf(*instance), faults::kResetInstance) << c.name;
    if (c.output == Output::FileTooLarge) {
      EXPECT_EQ(testsupport::ReadFile(file), torn);
    }
  }
}

// A run that fails by itself keeps its status 1, and still says that its
// lines were lost: here the loader ends it, before any server.
TEST(FailingStdout, AFailedRunSaysItsLinesWereLostToo) {
  faults::Settings settings = faults::BaseSettings();
  settings.erase("VALKEY_HOST");
  faults::ScratchTree tree;
  testsupport::UniqueFd out(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(out.Valid());
  faults::RunningCommand command(tree.Prepare(settings), -1, out.Get());
  testsupport::RunResult r = command.Wait();

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, kCannotWrite + "No space left on device\n");
}

}  // namespace
