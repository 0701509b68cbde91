#pragma once

// Shared by the tests of the VictoriaLogs writer: the writer's own lines
// kept for comparison, and the options every test starts from.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/slog/text_handler.h"
#include "internal/util/logger/victorialogs_writer.h"

namespace logger::writer_test {

using namespace std::chrono_literals;

// Keeps the writer's own log lines for the test to compare.
class CapturedLines : public platform::slog::LineSink {
 public:
  platform::Result<> WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line.substr(0, line.size() - 1));
    changed_.notify_all();
    return {};
  }
  // Every line as written, time included.
  std::vector<std::string> Raw() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line without its leading "time=... " field.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& l : Raw()) out.push_back(l.substr(std::min(l.find(' ') + 1, l.size())));
    return out;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// 2025-03-07T13:05:09.123456789Z
inline std::chrono::sys_time<std::chrono::nanoseconds> fixedNow() {
  using namespace std::chrono;
  return sys_time<nanoseconds>(sys_days(2025y / March / 7) + 13h + 5min + 9s + 123456789ns);
}

struct Harness {
  std::shared_ptr<CapturedLines> lines = std::make_shared<CapturedLines>();
  WriterOptions options;
  Harness() {
    options.internalSink = lines;
    options.backoffs = {0ms, 1ms, 2ms, 3ms};
    options.tick = 1h;  // only what a test asks for is sent before the shutdown
    options.workers = 1;
    options.now = fixedNow;
  }
};

inline std::string entryLine(const std::string& msg) {
  return R"({"_time":"2025-03-07T13:05:09.123456789Z","_msg":")" + msg + R"(","level":"INFO","Attrs":{}})";
}

inline const char* kGraceful = R"(level=INFO msg="VictoriaLogs writer shutdown gracefully")";

}  // namespace logger::writer_test
