// The cost of one log line: the process logger's text handler (local-time
// rewrite, level dropped), against spdlog writing an
// equivalent line, both to /dev/null in the same process. Also counts heap
// allocations per line once the loop is warm.

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "internal/platform/slog/text_handler.h"
#include "internal/util/logger/multi_handler.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace slog = platform::slog;

namespace {

constexpr int kLines = 200000;
constexpr int kRounds = 5;

template <class F>
double nanosPerLine(F&& logOnce) {
  for (int i = 0; i < 1000; ++i) logOnce(i);  // warm up buffers and caches
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) logOnce(i);
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    rounds.push_back(ns / kLines);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

template <class F>
double allocationsPerLine(F&& logOnce) {
  long before = allocations.load();
  for (int i = 0; i < 10000; ++i) logOnce(i);
  return double(allocations.load() - before) / 10000;
}

}  // namespace

int main() {
  int devnull = open("/dev/null", O_WRONLY);
  slog::Logger ours(logger::newStdoutHandler(slog::NewFdSink(devnull)));
  slog::Logger bound = ours.With({{"pg_label", "logical-12"}, {"port", "5432"}});
  auto oursOnce = [&](int i) {
    bound.Info("dropped leftover replication slot", {{"slot_name", "dumpvault_slot_1"}, {"n", i}});
  };

  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>("/dev/null");
  spdlog::logger theirs("bench", sink);
  theirs.set_pattern("time=\"%Y/%m/%d %H:%M:%S\" %v");
  auto theirsOnce = [&](int i) {
    theirs.info("msg=\"dropped leftover replication slot\" pg_label={} port={} slot_name={} n={}", "logical-12",
                "5432", "dumpvault_slot_1", i);
    theirs.flush();  // our handler writes each line at once; make spdlog do the same
  };

  double oursNs = nanosPerLine(oursOnce);
  double theirsNs = nanosPerLine(theirsOnce);
  std::printf("logger line: %.0f ns\n", oursNs);
  std::printf("spdlog line: %.0f ns\n", theirsNs);
  std::printf("logger/spdlog ratio: %.2f x\n", oursNs / theirsNs);
  std::printf("logger allocations per line: %.2f count\n", allocationsPerLine(oursOnce));
  return 0;
}
