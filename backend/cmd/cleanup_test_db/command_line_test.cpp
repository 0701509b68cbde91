// What each command line asks for, read as main reads it.

#include "cmd/cleanup_test_db/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/instances.h"
#include "testsupport/process.h"

namespace {

using cleanup::CommandLine;
using cleanup::parseCommandLine;
using cleanup::Request;

// The switch has no default, so a value outside the four enumerators falls through to "?" and
// shows up as a failed comparison instead of running off the end of the function.
const char* requestName(Request r) {
  switch (r) {
    case Request::Run:
      return "run";
    case Request::Help:
      return "help";
    case Request::Version:
      return "version";
    case Request::Refused:
      return "refused";
  }
  return "?";
}

// The whole reading of a command line as one text, so that a case states
// every field.
std::string reading(const CommandLine& cl) {
  // Every reading opens with the request's name, and the other fields are added only for the
  // request they matter to. So "-n --version --help" reads as plain "version", whatever dryRun
  // holds by then.
  std::string out = requestName(cl.request);
  if (cl.request == Request::Run) out += std::string(cl.dryRun ? " dry" : " real") + " jobs=" + std::to_string(cl.jobs);
  if (cl.request == Request::Refused) out += ": " + cl.refusal;
  return out;
}

// Takes args by value because it puts the program name in front, as argv has it: {"-j", "3"}
// reaches the parser with a count of 3. No null pointer follows the last argument, so the parser
// must stop by the count.
std::string readLine(std::vector<const char*> args) {
  args.insert(args.begin(), "build/cleanup_test_db");
  return reading(parseCommandLine(int(args.size()), args.data()));
}

TEST(CommandLine, ReadsEachFormOfEachOption) {
  const struct {
    std::vector<const char*> args;
    const char* reading;
  } cases[] = {
      {{}, "run real jobs=1"},
      {{"-n"}, "run dry jobs=1"},
      {{"--dry-run"}, "run dry jobs=1"},
      {{"--jobs", "3"}, "run real jobs=3"},
      {{"-j", "3"}, "run real jobs=3"},
      {{"--jobs=3"}, "run real jobs=3"},
      {{"-n", "-j", "14"}, "run dry jobs=14"},
      {{"--jobs=1", "--dry-run"}, "run dry jobs=1"},
      {{"--jobs", "2", "--jobs=7"}, "run real jobs=7"},
      {{"-j", "07"}, "run real jobs=7"},
      // Bundled short options and attached values, as getopt reads them.
      {{"-j3"}, "run real jobs=3"},
      {{"-j14"}, "run real jobs=14"},
      {{"-nj2"}, "run dry jobs=2"},
      {{"-nj", "2"}, "run dry jobs=2"},
      {{"-nn"}, "run dry jobs=1"},
      {{"-j2", "-n"}, "run dry jobs=2"},
      // "--" ends the options.
      {{"--"}, "run real jobs=1"},
      {{"-n", "--"}, "run dry jobs=1"},
      {{"-j", "2", "--"}, "run real jobs=2"},
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"-V"}, "version"},
      {{"--version"}, "version"},
      {{"-n", "--version", "--help"}, "version"},
      {{"--help", "-V"}, "help"},
      {{"-hV"}, "help"},
      {{"-Vh"}, "version"},
      {{"-nV"}, "version"},
      {{"-h", "-n", "--jobs=3"}, "help"},
      // -h and -V act only when the whole line is understood.
      {{"--bogus", "-V"}, "refused: cleanup_test_db: unknown argument \"--bogus\""},
      {{"--frobnicate", "-V"}, "refused: cleanup_test_db: unknown argument \"--frobnicate\""},
      {{"-V", "extra"}, "refused: cleanup_test_db: unknown argument \"extra\""},
      {{"--help", "bogus"}, "refused: cleanup_test_db: unknown argument \"bogus\""},
      {{"--jobs", "0", "-h"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"0\""},
      {{"-h", "-j"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, none given"},
      {{"-hx"}, "refused: cleanup_test_db: unknown argument \"-hx\""},
      {{"--jobs", "-h"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"-h\""},
      {{"-V", "--", "x"}, "refused: cleanup_test_db: unknown argument \"x\""},
      // After "--" every argument is an operand, which the command takes none of.
      {{"--", "-n"}, "refused: cleanup_test_db: unknown argument \"-n\""},
      {{"--", "--"}, "refused: cleanup_test_db: unknown argument \"--\""},
      {{"--", "--jobs=0"}, "refused: cleanup_test_db: unknown argument \"--jobs=0\""},
      {{"-j", "--"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"--\""},
      {{"--version=1"}, "refused: cleanup_test_db: unknown argument \"--version=1\""},
      {{"-v"}, "refused: cleanup_test_db: unknown argument \"-v\""},
      {{"--help=1"}, "refused: cleanup_test_db: unknown argument \"--help=1\""},
      {{"--dry-run=yes"}, "refused: cleanup_test_db: unknown argument \"--dry-run=yes\""},
      {{"--dry"}, "refused: cleanup_test_db: unknown argument \"--dry\""},
      {{"-"}, "refused: cleanup_test_db: unknown argument \"-\""},
      {{""}, "refused: cleanup_test_db: unknown argument \"\""},
      {{"-nx"}, "refused: cleanup_test_db: unknown argument \"-nx\""},
      {{"-x", "--bogus"}, "refused: cleanup_test_db: unknown argument \"-x\""},
      {{"--jobs3"}, "refused: cleanup_test_db: unknown argument \"--jobs3\""},
      {{"-j=3"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"=3\""},
      {{"-j15"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"15\""},
      {{"-jn"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"n\""},
      {{"-nj"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, none given"},
      {{"-nj", "0"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"0\""},
      {{"--jobs"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, none given"},
      {{"-j"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, none given"},
      {{"-n", "-j"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, none given"},
      {{"--jobs="}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"\""},
      {{"-j", ""}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"\""},
      {{"--jobs=0"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"0\""},
      {{"-j", "15"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"15\""},
      {{"--jobs=15"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"15\""},
      {{"--jobs=-1"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"-1\""},
      {{"-j", "+3"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"+3\""},
      {{"--jobs= 3"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \" 3\""},
      {{"--jobs=3x"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"3x\""},
      {{"--jobs==3"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"=3\""},
      {{"-j", "-n"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"-n\""},
      {{"--jobs=99999999999"},
       "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"99999999999\""},
      {{"-j", "2", "x", "--jobs=0"}, "refused: cleanup_test_db: unknown argument \"x\""},
      {{"--jobs=a\"b\n"}, "refused: cleanup_test_db: --jobs takes a number from 1 to 14, not \"a\\\"b\\n\""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const char* a : c.args) line += std::string(" ") + a;
    EXPECT_EQ(readLine(c.args), c.reading) << "arguments:" << line;
  }
}

// The usage text follows the number of instances in the table: in words
// where it names the instances, in digits as the largest N of --jobs. The
// three lines that carry the number are compared whole; every other line
// is the same whatever the number.
TEST(CommandLine, UsageTextCountsTheInstances) {
  auto countedLines = [](const std::string& words, const std::string& digits) {
    return std::vector<std::string>{
        "  3. on each of the " + words + " test PostgreSQL instances (TEST_LOCALHOST and the",
        "                    once, on N connections in all; N from 1 to " + digits + ", default 1",
        "Required: ENV_MODE, TEST_DATABASE_DSN, VALKEY_HOST, VALKEY_PORT, the " + words};
  };
  const std::vector<std::string> fourteen = countedLines("fourteen", "14");
  const std::vector<std::string> base = testsupport::Lines(cleanup::usageTextFor(14));
  const struct {
    size_t instances;
    const char* words;
    const char* digits;
  } cases[] = {
      {14, "fourteen", "14"}, {15, "fifteen", "15"}, {20, "twenty", "20"},
      {21, "twenty-one", "21"}, {99, "ninety-nine", "99"}, {100, "100", "100"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = base;
    const std::vector<std::string> counted = countedLines(c.words, c.digits);
    for (size_t i = 0; i < counted.size(); ++i) {
      auto at = std::find(want.begin(), want.end(), fourteen[i]);
      ASSERT_NE(at, want.end()) << "no line \"" << fourteen[i] << "\"";
      *at = counted[i];
    }
    EXPECT_EQ(testsupport::Lines(cleanup::usageTextFor(c.instances)), want) << c.instances << " instances";
  }
  EXPECT_EQ(cleanup::usageText(), cleanup::usageTextFor(testsupport::kTestInstances.size()));
}

}  // namespace
