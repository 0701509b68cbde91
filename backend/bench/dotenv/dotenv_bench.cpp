// Loading a large ".env": 80,000 short statements read and set in the
// process environment, against the anchor of reading the same file and
// splitting its lines into a hash map (the work no reader can skip); the
// same at 10,000 statements, to show how the cost grows; and 80,000 empty
// statements loaded and then removed again as the loader removes empty
// variables. Each run happens in a fresh child process, so every run starts
// from the same environment; medians and spreads (max - min) over the runs.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/config/loader.h"
#include "internal/platform/dotenv/dotenv.h"
#include "testsupport/process.h"

namespace {

constexpr int kStatements = 80000;
constexpr int kRuns = 15;

std::string writeDotenv(const testsupport::TempDir& dir, const std::string& file, int statements, bool empty) {
  std::string text;
  char line[64];
  for (int i = 0; i < statements; ++i) {
    if (empty) std::snprintf(line, sizeof line, "DOTENV_BENCH_%05d=\n", i);
    else std::snprintf(line, sizeof line, "DOTENV_BENCH_%05d=value-%05d\n", i, i);
    text += line;
  }
  std::string path = (dir.Path() / file).string();
  testsupport::WriteFile(path, text);
  return path;
}

// The milliseconds that work takes in a child process of its own; negative
// when the work failed.
template <class F>
double millisInChild(F work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    auto start = std::chrono::steady_clock::now();
    bool ok = work();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) ms = -1;
    (void)!write(fds[1], &ms, sizeof ms);
    _exit(0);
  }
  close(fds[1]);
  double ms = -1;
  if (read(fds[0], &ms, sizeof ms) != sizeof ms) ms = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return ms;
}

struct Figure {
  double median;
  double spread;
};

template <class F>
Figure measure(F work) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) ms.push_back(millisInChild(work));
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back() - ms.front()};
}

bool readAndSplit(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::unordered_map<std::string, std::string> values;
  std::string text = buffer.str();
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    size_t eq = text.find('=', at);
    values[text.substr(at, eq - at)] = text.substr(eq + 1, end - eq - 1);
    at = end + 1;
  }
  return values.size() > 0;
}

void print(const char* what, Figure f) {
  std::printf("%s median: %.1f ms\n", what, f.median);
  std::printf("%s spread: %.1f ms\n", what, f.spread);
}

}  // namespace

int main() {
  testsupport::TempDir dir;
  const std::string full = writeDotenv(dir, "full.env", kStatements, false);
  const std::string small = writeDotenv(dir, "small.env", kStatements / 8, false);
  const std::string empty = writeDotenv(dir, "empty.env", kStatements, true);

  Figure load = measure([&] { return platform::dotenv::Load(full).has_value(); });
  Figure anchor = measure([&] { return readAndSplit(full); });
  Figure loadSmall = measure([&] { return platform::dotenv::Load(small).has_value(); });
  Figure anchorSmall = measure([&] { return readAndSplit(small); });
  Figure loadEmpty = measure([&] {
    bool ok = platform::dotenv::Load(empty).has_value();
    config::unsetEmptyEnvVars();
    return ok;
  });
  print("load 80000 statements", load);
  print("anchor read and split 80000 lines", anchor);
  std::printf("load/anchor ratio: %.2f x\n", load.median / anchor.median);
  print("load 10000 statements", loadSmall);
  print("anchor read and split 10000 lines", anchorSmall);
  // Both grow a little faster than the count, as their tables outgrow the
  // caches; a quadratic load would grow with the count itself.
  std::printf("load cost per statement 80000/10000: %.2f x\n", (load.median / 8) / loadSmall.median);
  std::printf("anchor cost per statement 80000/10000: %.2f x\n", (anchor.median / 8) / anchorSmall.median);
  print("load and remove 80000 empty statements", loadEmpty);
  return 0;
}
