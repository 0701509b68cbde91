// The cost of one typical log line of the command (96 bytes: time, message,
// pg_label, port) through the process logger as the command builds it
// (standard output without VictoriaLogs, here pointed at /dev/null),
// against its anchor, a raw write(2) of the very same bytes. The two run in
// pairs, alternately first, in the same process, and each pair gives one
// ratio; the figures are the medians of the pairs with their spread. Beside
// them: spdlog writing an equivalent line, the same logger call with a sink
// that writes nothing (what formatting costs when no system call runs
// between lines), and the heap allocations and write(2) calls per line once
// the loop is warm.

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/repeat.h"
#include "internal/platform/slog/text_handler.h"
#include "internal/util/logger/multi_handler.h"
#include "internal/util/logger/stdout_handler.h"
#include "testsupport/watched_new.h"

namespace slog = platform::slog;

namespace {

constexpr int kLines = 100000;  // per measure, some 30 ms
constexpr int kPairs = 15;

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

struct Figures {
  std::vector<double> ours, raw, formatOnly, mine, spdlog;  // mine: the logger beside spdlog
  double allocations = 0, writes = 0;
  size_t bytes = 0;
};

void print(const Figures& f) {
  std::printf("logger line bytes: %zu bytes\n", f.bytes);
  bench::PrintSpread("logger line", bench::SpreadOf(f.ours), "ns");
  bench::PrintSpread("raw write(2) of the same line", bench::SpreadOf(f.raw), "ns");
  bench::PrintRatio("logger line/raw write(2) (target <= 1.5)", bench::SpreadOf(bench::PairRatios(f.ours, f.raw)));
  bench::PrintSpread("logger line without the write (no syscall between)", bench::SpreadOf(f.formatOnly), "ns");
  bench::PrintSpread("spdlog line", bench::SpreadOf(f.spdlog), "ns");
  bench::PrintRatio("logger line/spdlog line", bench::SpreadOf(bench::PairRatios(f.mine, f.spdlog)));
  std::printf("logger allocations per line: %.2f count\n", f.allocations);
  std::printf("logger write(2) calls per line: %.2f count\n", f.writes);
}

}  // namespace

int main() {
  // The logger writes to standard output as the command's does, through the
  // command's own sink; standard output is /dev/null until the figures are
  // printed.
  std::fflush(stdout);
  const int results = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);

  auto logTo = [](std::shared_ptr<slog::LineSink> sink) {
    return slog::Logger(logger::NewMultiHandler(logger::newStdoutHandler(std::move(sink)), nullptr));
  };
  // Each measure is its own call site, inline in its loop as the raw write
  // is, like a logging call in the command: a call of its own would cost
  // each line a frame that the anchor has not.
  slog::Logger ours = logTo(logger::newStdoutSink());
  auto oursOnce = [&](int) __attribute__((always_inline)) {
    ours.Info("test PG container reset complete", {{"pg_label", "logical-12"}, {"port", 5432}});
  };
  auto kept = std::make_shared<KeepLine>();
  slog::Logger formatOnly = logTo(kept);
  auto formatOnce = [&](int) __attribute__((always_inline)) {
    formatOnly.Info("test PG container reset complete", {{"pg_label", "logical-12"}, {"port", 5432}});
  };
  formatOnce(0);
  const std::string line = kept->text;
  auto rawOnce = [&](int) __attribute__((always_inline)) { (void)!::write(1, line.data(), line.size()); };

  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>("/dev/null");
  spdlog::logger theirs("bench", sink);
  theirs.set_pattern("time=\"%Y/%m/%d %H:%M:%S\" %v");
  auto theirsOnce = [&](int) {
    theirs.info("msg=\"test PG container reset complete\" pg_label={} port={}", "logical-12", 5432);
    theirs.flush();  // our handler writes each line at once; make spdlog do the same
  };

  for (int i = 0; i < 1000; ++i) oursOnce(i), rawOnce(i), theirsOnce(i), formatOnce(i);  // warm up
  Figures f;
  f.bytes = line.size();
  for (int p = 0; p < kPairs; ++p) {
    // Each goes first in every other pair, so neither gains from its place.
    double a, b;
    if (p % 2 == 0) {
      a = nanosPerLine(oursOnce);
      b = nanosPerLine(rawOnce);
    } else {
      b = nanosPerLine(rawOnce);
      a = nanosPerLine(oursOnce);
    }
    f.ours.push_back(a);
    f.raw.push_back(b);
  }
  for (int r = 0; r < 7; ++r) {
    f.formatOnly.push_back(nanosPerLine(formatOnce));
    f.mine.push_back(nanosPerLine(oursOnce));
    f.spdlog.push_back(nanosPerLine(theirsOnce));
  }
  f.allocations = allocationsPerLine(oursOnce);
  f.writes = writesPerLine(oursOnce);

  dup2(results, 1);
  print(f);
  return 0;
}
