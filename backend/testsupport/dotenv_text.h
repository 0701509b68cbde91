#pragma once

// ".env" texts that cost much to expand, for the tests of the reader's
// bounds and of what its callers do when it fails.

#include <string>
#include <vector>

namespace testsupport {

// A0=x, A1=$A0${A0}, A2=$A1${A1}, ...: the value of An is 2^n bytes long.
inline std::string DoublingDotenv(int n) {
  std::string text = "A0=x\n";
  for (int i = 1; i <= n; ++i) {
    const std::string previous = "A" + std::to_string(i - 1);
    text += "A" + std::to_string(i) + "=$" + previous + "${" + previous + "}\n";
  }
  return text;
}

// Each value within the 1 MiB bound, but 400 of them: more than a process
// run through UnderSmallAddressSpace can hold, so the reader runs out of memory.
inline std::string ManyMebibyteValuesDotenv() {
  std::string text = DoublingDotenv(20);
  for (int i = 0; i < 400; ++i) text += "B" + std::to_string(i) + "=$A20\n";
  return text;
}

// The command line that runs program under a limit of 200 MiB of address
// space, enough for the command and its libraries but not for
// ManyMebibyteValuesDotenv. The sanitizers reserve far more, so tests that
// use it skip under them.
inline std::vector<std::string> UnderSmallAddressSpace(const std::string& program) {
  return {"/bin/sh", "-c", "ulimit -v 204800 && exec \"$0\"", program};
}

}  // namespace testsupport
