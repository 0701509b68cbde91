// Start-to-exit time of the command for --help and for a loader failure
// (no ".env", so the run stops at the first configuration fault).

#include <algorithm>
#include <cstdio>
#include <vector>

#include "testsupport/process.h"

namespace {

double medianMillis(const testsupport::RunOptions& options, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    testsupport::Run(options);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  testsupport::TempDir root;
  std::string binary = testsupport::CommandBinary().string();
  testsupport::RunOptions help;
  help.argv = {binary, "--help"};
  testsupport::RunOptions loaderFailure;
  loaderFailure.argv = {binary};
  loaderFailure.env = {{"PATH", "/usr/bin:/bin"}};
  loaderFailure.cwd = root.Path();
  std::printf("startup --help: %.2f ms\n", medianMillis(help, 50));
  std::printf("startup loader failure: %.2f ms\n", medianMillis(loaderFailure, 50));
  return 0;
}
