#pragma once

// The entry's own: the command line of cleanup_test_db, read before any
// start-up, the usage text and the version line. A refused line, or a
// request for the usage text or the version, never reads .env or touches
// a server.

#include <cstddef>
#include <string>
#include <string_view>

namespace cleanup {

enum class Request {
  Run,      // start up and run, as dryRun and jobs say
  Help,     // print usageText() and exit 0
  Version,  // print versionLine() and exit 0
  Refused,  // print refusal and kTryHelp on standard error and exit 2
};

struct CommandLine {
  Request request = Request::Run;
  bool dryRun = false;
  int jobs = 1;
  std::string refusal;  // with Refused: the line that says why
};

// Reads every argument after the program path before any of them acts.
// Understood are -n/--dry-run, -h/--help, -V/--version and --jobs N,
// --jobs=N, -j N or -jN, with N a decimal number from 1 to the number of
// test instances; short options may be bundled ("-nj2", "-nj 2"), and
// "--" ends the options (the command takes no operands, so an argument
// after it is refused). The first argument in order that is not
// understood refuses the whole line, -h or -V beside it included.
// Otherwise -h/--help or -V/--version asks for that text, the first of
// them if both.
CommandLine parseCommandLine(int argc, const char* const* argv);

// The line that follows a refusal's own on standard error.
inline constexpr std::string_view kTryHelp = "Try \"cleanup_test_db --help\" for more information.";

// The text that --help prints, for the test instances of the table.
std::string_view usageText();

// The usage text for a table of the given number of instances: the count
// in words where the text names the instances, and as the largest N of
// --jobs.
std::string usageTextFor(size_t instances);

// "cleanup_test_db <version>\n": the project's version, followed by the
// short commit in parentheses when it was built from a git checkout.
std::string versionLine();

}  // namespace cleanup
