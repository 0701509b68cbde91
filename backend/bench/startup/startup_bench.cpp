// Start-to-exit time of the command beside /bin/true, each started the same
// way (pipes for its output, a fresh environment), in turn within each
// round: --help, and a run that the loader stops at a bad ENV_MODE (the
// logger is built and the ".env" read before that). Each figure is the
// median of the runs with their spread; the ratios are of the medians.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/repeat.h"
#include "testsupport/process.h"

namespace {

constexpr int kRuns = 50;

struct Subject {
  std::string name;
  testsupport::RunOptions options;
  int exitCode;
  std::string lastLineEnd;  // what the last line of standard output ends with
  std::vector<double> ms;
};

// Runs s once and keeps its time; false when it did not do what it names.
bool runOnce(Subject& s) {
  auto start = std::chrono::steady_clock::now();
  testsupport::RunResult r = testsupport::Run(s.options);
  s.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  auto lines = testsupport::Lines(r.out);
  std::string last = lines.empty() ? "" : lines.back();
  bool endsRight = last.size() >= s.lastLineEnd.size() &&
                   last.compare(last.size() - s.lastLineEnd.size(), std::string::npos, s.lastLineEnd) == 0;
  if (r.exitCode == s.exitCode && endsRight) return true;
  std::fprintf(stderr, "%s: exit %d, last line %s\n", s.name.c_str(), r.exitCode, last.c_str());
  return false;
}

}  // namespace

int main() {
  testsupport::TempDir root;
  testsupport::WriteFile(root.Path() / "backend" / "CMakePresets.json", "{}\n");
  testsupport::WriteFile(root.Path() / ".env", "ENV_MODE=bogus\n");
  std::string binary = testsupport::CommandBinary().string();

  Subject truth{"/bin/true", {}, 0, "", {}};
  truth.options.argv = {"/bin/true"};
  Subject help{"--help", {}, 0, "", {}};
  help.options.argv = {binary, "--help"};
  Subject badMode{"bad ENV_MODE", {}, 1, R"(msg="ENV_MODE is invalid" mode=bogus)", {}};
  badMode.options.argv = {binary};
  badMode.options.cwd = root.Path() / "backend";
  badMode.options.env = {{"PATH", "/usr/bin:/bin"}, {"TEST_DATABASE_DSN", "host=127.0.0.1 dbname=meta"}};
  for (Subject* s : {&truth, &help, &badMode}) {
    if (s->options.env.empty()) s->options.env = {{"PATH", "/usr/bin:/bin"}};
  }

  for (int i = 0; i < kRuns; ++i) {
    for (Subject* s : {&truth, &help, &badMode}) {
      if (!runOnce(*s)) return 1;
    }
  }
  bench::Spread t = bench::SpreadOf(truth.ms), h = bench::SpreadOf(help.ms), b = bench::SpreadOf(badMode.ms);
  bench::PrintSpread("startup /bin/true", t, "ms", 2);
  bench::PrintSpread("startup --help", h, "ms", 2);
  bench::PrintSpread("startup bad ENV_MODE", b, "ms", 2);
  std::printf("startup --help / true ratio: %.2f x\n", h.median / t.median);
  std::printf("startup bad ENV_MODE / true ratio: %.2f x\n", b.median / t.median);
  return 0;
}
