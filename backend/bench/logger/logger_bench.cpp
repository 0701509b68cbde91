// The cost of one typical log line of the command (96 bytes: time, message,
// pg_label, port) through the process logger as the command builds it
// (without VictoriaLogs), against a raw write(2) of the very same bytes and
// against spdlog writing an equivalent line, all to /dev/null in the same
// process, in turn within each round; and the same logger call with a sink
// that writes nothing, which shows what formatting costs when no system
// call runs between lines. Also counts heap allocations and write(2) calls
// per line once the loop is warm.

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "bench/repeat.h"
#include "internal/platform/slog/text_handler.h"
#include "internal/util/logger/multi_handler.h"
#include "internal/util/logger/stdout_handler.h"
#include "testsupport/watched_new.h"

namespace slog = platform::slog;

namespace {

constexpr int kLines = 200000;
constexpr int kRounds = 7;

template <class F>
double nanosPerLine(F&& logOnce) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) logOnce(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kLines;
}

template <class F>
double allocationsPerLine(F&& logOnce) {
  long before = testsupport::allocationCount.load();
  for (int i = 0; i < 10000; ++i) logOnce(i);
  return double(testsupport::allocationCount.load() - before) / 10000;
}

// The process's write(2) calls so far, from /proc/self/io.
long writeCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

template <class F>
double writesPerLine(F&& logOnce) {
  long before = writeCalls();
  for (int i = 0; i < 10000; ++i) logOnce(i);
  return double(writeCalls() - before) / 10000;
}

// Keeps the last line it is given; writes nothing.
class KeepLine : public slog::LineSink {
 public:
  platform::Result<> WriteLine(std::string_view line) override {
    text.assign(line);
    return {};
  }
  std::string text;
};

}  // namespace

int main() {
  int devnull = open("/dev/null", O_WRONLY);
  auto logTo = [](std::shared_ptr<slog::LineSink> sink) {
    return slog::Logger(logger::NewMultiHandler(logger::newStdoutHandler(std::move(sink)), nullptr));
  };
  auto logLine = [](const slog::Logger& log) {
    log.Info("test PG container reset complete", {{"pg_label", "logical-12"}, {"port", 5432}});
  };
  slog::Logger ours = logTo(slog::NewFdSink(devnull));
  auto oursOnce = [&](int) { logLine(ours); };

  auto kept = std::make_shared<KeepLine>();
  slog::Logger formatOnly = logTo(kept);
  logLine(formatOnly);
  const std::string line = kept->text;
  auto formatOnce = [&](int) { logLine(formatOnly); };
  auto rawOnce = [&](int) { (void)!::write(devnull, line.data(), line.size()); };

  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>("/dev/null");
  spdlog::logger theirs("bench", sink);
  theirs.set_pattern("time=\"%Y/%m/%d %H:%M:%S\" %v");
  auto theirsOnce = [&](int) {
    theirs.info("msg=\"test PG container reset complete\" pg_label={} port={}", "logical-12", 5432);
    theirs.flush();  // our handler writes each line at once; make spdlog do the same
  };

  for (int i = 0; i < 1000; ++i) oursOnce(i), rawOnce(i), theirsOnce(i), formatOnce(i);  // warm up
  std::vector<double> oursNs, rawNs, theirsNs, formatNs, toRaw, toSpdlog;
  for (int r = 0; r < kRounds; ++r) {
    formatNs.push_back(nanosPerLine(formatOnce));
    oursNs.push_back(nanosPerLine(oursOnce));
    rawNs.push_back(nanosPerLine(rawOnce));
    theirsNs.push_back(nanosPerLine(theirsOnce));
    toRaw.push_back(oursNs.back() / rawNs.back());
    toSpdlog.push_back(oursNs.back() / theirsNs.back());
  }
  std::printf("logger line bytes: %zu bytes\n", line.size());
  bench::PrintSpread("logger line", bench::SpreadOf(oursNs), "ns");
  bench::PrintSpread("raw write(2) of the same line", bench::SpreadOf(rawNs), "ns");
  bench::PrintSpread("spdlog line", bench::SpreadOf(theirsNs), "ns");
  bench::PrintSpread("logger line without the write (no syscall between)", bench::SpreadOf(formatNs), "ns");
  bench::PrintSpread("logger/raw write ratio (target <= 1.5)", bench::SpreadOf(toRaw), "x", 2);
  bench::PrintSpread("logger/spdlog ratio", bench::SpreadOf(toSpdlog), "x", 2);
  std::printf("logger allocations per line: %.2f count\n", allocationsPerLine(oursOnce));
  std::printf("logger write(2) calls per line: %.2f count\n", writesPerLine(oursOnce));
  return 0;
}
