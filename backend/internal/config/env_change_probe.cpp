// env_change_probe: starts the process logger and loads the settings as
// every command does, while one thread reads the environment without pause
// and another logs, so the logger's writer threads keep sending throughout.
// Then it prints
//   "environment reads on the writer's threads: N (NAME ...)"
//   "empty variables: N"
// and ends with status 0.
//
// Every getenv of the process comes here (the definition below takes the
// place of libc's for the program and its libraries, libcurl included).
// Unlike libc's, it is seen by ThreadSanitizer: an environment changed in
// place under a reading thread shows as a data race.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/platform/once/never_destroyed.h"
#include "internal/platform/process/exit.h"
#include "internal/util/logger/logger.h"

extern char** environ;

namespace {

// Set on the threads of the probe itself; reads on any other thread after
// main started are counted.
thread_local bool probeThread = false;
std::atomic<bool> counting{false};

struct OtherReads {
  std::mutex mu;
  std::set<std::string> names;
  size_t count = 0;
};

OtherReads& otherReads() {
  static platform::NeverDestroyed<OtherReads> reads;  // getenv may run while the process ends
  return *reads;
}

void noteRead(const char* name) {
  if (probeThread || !counting.load(std::memory_order_acquire)) return;
  OtherReads& reads = otherReads();
  std::lock_guard lock(reads.mu);
  ++reads.count;
  reads.names.insert(name);
}

void printLine(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

size_t emptyVariables() {
  size_t n = 0;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr && eq[1] == '\0') ++n;
  }
  return n;
}

}  // namespace

// The array is loaded with acquire ordering, as a change that installs a
// new array publishes it with release ordering.
extern "C" char* getenv(const char* name) noexcept {
  noteRead(name);
  const size_t length = std::strlen(name);
  for (char** e = std::atomic_ref(environ).load(std::memory_order_acquire); e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
  }
  return nullptr;
}

int main(int argc, char** argv) {
  probeThread = true;
  platform::process::SetArgs(argc, argv);
  counting.store(true, std::memory_order_release);
  config::Startup();
  std::atomic<bool> stop{false};
  // Stands for libc's own readers, such as the resolver on the writer's
  // threads, which no getenv of ours sees.
  std::thread reader([&] {
    probeThread = true;
    while (!stop.load(std::memory_order_relaxed)) (void)getenv("ENV_PROBE_READ");
  });
  std::thread busy([&] {
    probeThread = true;
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      logger::GetLogger().Info("busy", {{"n", static_cast<int64_t>(i)}});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Whole batches queued at once, so the writer is sending as the loader starts.
  for (int i = 0; i < 250; ++i) logger::GetLogger().Info("burst", {{"n", static_cast<int64_t>(i)}});
  (void)config::GetEnv();
  stop = true;
  reader.join();
  busy.join();
  logger::ShutdownVictoriaLogs();
  counting.store(false, std::memory_order_release);
  OtherReads& reads = otherReads();
  std::string line;
  {
    std::lock_guard lock(reads.mu);
    std::string names;
    for (const std::string& name : reads.names) names += (names.empty() ? "" : " ") + name;
    line = "environment reads on the writer's threads: " + std::to_string(reads.count) + " (" + names + ")";
  }
  printLine(line);
  printLine("empty variables: " + std::to_string(emptyVariables()));
  platform::process::Exit(0);
}
