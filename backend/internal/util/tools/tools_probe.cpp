// Runs one piece of the client tools verification in a fresh process, so
// each test gets its own once-per-process tools directory.
//
//   tools_probe report [show] [remove-cwd]
//       LogAndExitIfClientToolsBroken with a text logger (without times) on
//       standard output, then the line "returned" when the call comes back.
//   tools_probe assets-dir <dir>
//       AssetsToolsDir, then again after changing to <dir>.
//   tools_probe check-bin-dir <binDir> <program>...
//       checkBinDir: one line per error, its text, a tab and the text of its
//       cause (the system error), empty when it has none.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/slog/text_handler.h"
#include "internal/util/tools/common.h"
#include "internal/util/tools/paths.h"

namespace {

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int report(const std::vector<std::string_view>& flags) {
  bool show = false;
  for (std::string_view flag : flags) {
    if (flag == "show") show = true;
    if (flag == "remove-cwd") {
      std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
      if (!cwd || ::rmdir(cwd.get()) != 0) return 2;
    }
  }
  namespace slog = platform::slog;
  // Without the time the lines are the same on every run.
  slog::Logger logger(slog::NewTextHandler(slog::NewFdSink(1), {slog::Level::Info, {{"time", slog::KeyRule::Drop}}}));
  tools::LogAndExitIfClientToolsBroken(logger, show);
  printLine("returned");
  return 0;
}

void printAssetsDir() {
  const auto& dir = tools::AssetsToolsDir();
  printLine(dir ? "ok " + *dir : "error " + dir.error().Text());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  if (args[0] == "report") return report({args.begin() + 1, args.end()});
  if (args[0] == "assets-dir" && args.size() == 2) {
    printAssetsDir();
    if (::chdir(argv[2]) != 0) return 2;
    printAssetsDir();
    return 0;
  }
  if (args[0] == "check-bin-dir" && args.size() >= 2) {
    std::vector<std::string_view> programs(args.begin() + 2, args.end());
    for (const auto& e : tools::checkBinDir(args[1], programs)) {
      printLine(e.Text() + "\t" + (e.Cause() == nullptr ? "" : e.Cause()->Text()));
    }
    return 0;
  }
  return 2;
}
