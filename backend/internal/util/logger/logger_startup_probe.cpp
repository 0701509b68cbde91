// Builds the process logger the way the command does, for the start-up
// tests. Arguments, in order of effect:
//   remove-cwd   removes the working directory first, so it cannot be read;
//   concurrent   makes the first calls from four threads at once, each of
//                which logs "got the logger on a thread";
//   show=NAME    after the logger exists, prints "NAME=value" (or
//                "NAME unset") as a plain line.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/process/exit.h"
#include "internal/util/logger/logger.h"

namespace {

void printLine(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  platform::process::SetArgs(argc, argv);
  const auto& args = platform::process::Args();
  for (const std::string& arg : args) {
    if (arg != "remove-cwd") continue;
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd || ::rmdir(cwd) != 0) {
      printLine("probe: cannot remove the working directory");
      platform::process::Exit(2);
    }
    std::free(cwd);
  }
  for (const std::string& arg : args) {
    if (arg != "concurrent") continue;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([] { logger::GetLogger().Info("got the logger on a thread"); });
    }
    for (auto& t : threads) t.join();
  }
  const logger::Logger& first = logger::GetLogger();
  const logger::Logger& second = logger::GetLogger();
  second.Info("got the logger twice", {{"same", &first == &second}});
  for (const std::string& arg : args) {
    if (arg.rfind("show=", 0) != 0) continue;
    std::string name = arg.substr(5);
    const char* value = std::getenv(name.c_str());
    printLine(value ? name + "=" + value : name + " unset");
  }
  platform::process::Exit(0);
}
