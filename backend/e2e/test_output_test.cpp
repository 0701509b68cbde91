// What scripts/test shows of a build and of a CTest run: only the news, a
// short progress and the summary (scripts/lib/test_output.sh), each output
// compared whole.

#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_support.h"
#include "testsupport/process.h"

namespace {

// The function of scripts/lib/test_output.sh named by call, with input on
// its standard input: what it prints.
std::string filtered(const std::string& call, const std::string& input) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.Path() / "in", input);
  testsupport::RunOptions options;
  options.argv = {"/bin/bash", "-c", "set -eu; . \"$1/lib/test_output.sh\"; " + call + " <\"$2\"", "-",
                  e2e::ScriptsDir().string(), (dir.Path() / "in").string()};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  testsupport::RunResult r = testsupport::Run(options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

constexpr const char* kWarning =
    "/src/a.cpp: In function 'int f()':\n"
    "/src/a.cpp:3:7: warning: unused variable 'x' [-Wunused-variable]\n"
    "    3 |   int x = 0;\n"
    "      |       ^\n";

TEST(ScriptsTestOutput, TheBuildShowsOnlyWhatTheCompilerAndMakeSay) {
  const std::string progress =
      "[  1%] Built target platform_errors\n"
      "Consolidate compiler generated dependencies of target platform_fs\n"
      "gmake[2]: Entering directory '/b'\n"
      "[ 42%] Building CXX object a.cpp.o\n"
      "[12/80] Linking CXX executable t\n"
      "gmake[2]: Leaving directory '/b'\n";
  EXPECT_EQ(filtered("build_news", progress), "");
  EXPECT_EQ(filtered("build_news", progress + kWarning + "gmake: *** [Makefile:101: all] Error 2\n"),
            std::string(kWarning) + "gmake: *** [Makefile:101: all] Error 2\n");
  EXPECT_EQ(filtered("configure_news",
                     "Preset CMake variables:\n\n  CMAKE_BUILD_TYPE=\"RelWithDebInfo\"\n\n-- Configuring done (0.2s)\n"
                     "CMake Warning at CMakeLists.txt:3 (message):\n-- Generating done (0.1s)\n"),
            "CMake Warning at CMakeLists.txt:3 (message):\n");
}

TEST(ScriptsTestOutput, TheTestsShowTheirProgressTheFailuresInFullAndTheSummary) {
  const std::string run =
      "Test project /b\n"
      "      Start 1: a\n"
      "      Start 2: b\n"
      "1/4 Test #1: a ......   Passed    0.01 sec\n"
      "      Start 3: c\n"
      "2/4 Test #2: b ......***Failed    0.02 sec\n"
      "b's output\n"
      "\n"
      "[  FAILED  ] b\n"
      "      Start 4: d\n"
      "3/4 Test #3: c ......***Skipped   0.01 sec\n"
      "4/4 Test #4: d ......***Timeout  60.00 sec\n"
      "d's output\n"
      "\n"
      "50% tests passed, 2 tests failed out of 4\n"
      "\n"
      "Label Time Summary:\n"
      "faults    =  1.00 sec*proc (2 tests)\n"
      "\n"
      "Total Test time (real) =  60.10 sec\n"
      "\n"
      "The following tests did not run:\n"
      "\t  3 - c (Skipped)\n"
      "\n"
      "The following tests FAILED:\n"
      "\t  2 - b (Failed)\n"
      "\t  4 - d (Timeout)\n"
      "Errors while running CTest\n";
  EXPECT_EQ(filtered("ctest_digest 0", run),
            "  tests: 1/4 done, 0 failed\n"
            "  tests: 2/4 done, 1 failed\n"
            "2/4 Test #2: b ......***Failed    0.02 sec\n"
            "b's output\n"
            "\n"
            "[  FAILED  ] b\n"
            "  tests: 3/4 done, 1 failed\n"
            "  tests: 4/4 done, 2 failed\n"
            "4/4 Test #4: d ......***Timeout  60.00 sec\n"
            "d's output\n"
            "\n"
            "50% tests passed, 2 tests failed out of 4\n"
            "Total Test time (real) =  60.10 sec\n"
            "The following tests FAILED:\n"
            "\t  2 - b (Failed)\n"
            "\t  4 - d (Timeout)\n"
            "Errors while running CTest\n"
            "1 tests skipped (the log lists them and why)\n");
}

}  // namespace
