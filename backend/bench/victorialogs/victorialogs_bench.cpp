// The VictoriaLogs writer under load, shipping to a loopback HTTP sink with
// the command's settings (3 workers, batches of 100, 1 s tick):
//  - the latency of Write with four producer threads writing at a steady
//    rate, while the workers ship (median and 99th percentile);
//  - the entries per second delivered to the sink without a single drop,
//    at rising offered rates: the highest such rate is reported.
// Drops are counted from the writer's own warning lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/util/logger/victorialogs_writer.h"
#include "testsupport/http_sink.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace slog = platform::slog;

constexpr int kProducers = 4;

// Counts the writer's "channel buffer full" warnings instead of printing them.
class DropCounter : public slog::LineSink {
 public:
  platform::Result<> WriteLine(std::string_view line) override {
    if (line.find("buffer full") != std::string_view::npos) drops.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<long> drops{0};
};

struct Run {
  std::vector<long> latencies;  // ns per Write, all producers
  long written = 0;
  long drops = 0;
  double delivered = 0;  // entries per second reaching the sink while producing
};

// Four producers each write perProducer entries, spaced evenly so that the
// whole offered rate is `rate` entries per second.
Run runAt(double rate, long perProducer, bool measure) {
  testsupport::HttpSink sink;
  sink.KeepRequests(false);
  auto drops = std::make_shared<DropCounter>();
  logger::WriterOptions options;
  options.internalSink = drops;
  auto writer = logger::NewVictoriaLogsWriter(sink.URL(), "bench", "secret", options);
  // Warm up: the workers' connections are open before the clock starts.
  for (int i = 0; i < 300; ++i) writer->Write("INFO", "warm-up", {});
  sink.WaitForEntries(300);

  std::vector<std::vector<long>> latencies(kProducers);
  auto interval = std::chrono::duration<double, std::nano>(1e9 * kProducers / rate);
  auto start = Clock::now() + 10ms;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      auto& mine = latencies[size_t(p)];
      if (measure) mine.reserve(size_t(perProducer));
      std::string producer = "p" + std::to_string(p);
      for (long i = 0; i < perProducer; ++i) {
        // Producers sleep a millisecond at a time and then write what has
        // come due, as a busy program logs in bursts; sleeping between
        // single entries would flood the scheduler with wake-ups.
        auto due = start + std::chrono::duration_cast<Clock::duration>(interval * double(i));
        if (Clock::now() < due) std::this_thread::sleep_until(due + 1ms);
        logger::AttrMap attrs;
        attrs.emplace("i", slog::Value(int64_t(i)));
        attrs.emplace("producer", slog::Value(std::string(producer)));
        std::string message = "benchmark entry";
        auto before = Clock::now();
        writer->Write("INFO", std::move(message), std::move(attrs));
        auto after = Clock::now();
        if (measure) mine.push_back(long(std::chrono::nanoseconds(after - before).count()));
      }
    });
  }
  // The sink's intake is sampled over the middle of the run, once the
  // pipeline is full and before the producers stop.
  auto total = std::chrono::duration_cast<Clock::duration>(interval * double(perProducer));
  std::this_thread::sleep_until(start + total / 5);
  auto from = Clock::now();
  size_t fromEntries = sink.Entries();
  std::this_thread::sleep_until(start + total * 4 / 5);
  auto to = Clock::now();
  size_t toEntries = sink.Entries();
  for (auto& t : producers) t.join();
  Run run;
  run.written = perProducer * kProducers;
  run.drops = drops->drops.load();
  run.delivered = double(toEntries - fromEntries) / std::chrono::duration<double>(to - from).count();
  writer->Shutdown();
  if (sink.Entries() != size_t(300 + run.written - run.drops)) std::fprintf(stderr, "entries lost at shutdown\n");
  for (auto& l : latencies) run.latencies.insert(run.latencies.end(), l.begin(), l.end());
  return run;
}

long percentile(std::vector<long>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

}  // namespace

int main() {
  // Latency: 200,000 entries per second in all, for about two seconds.
  Run latency = runAt(200000, 100000, true);
  std::printf("write_latency_median: %ld ns\n", percentile(latency.latencies, 0.50));
  std::printf("write_latency_p99: %ld ns\n", percentile(latency.latencies, 0.99));
  std::printf("write_latency_max: %ld ns\n", percentile(latency.latencies, 1.0));
  std::printf("write_latency_dropped: %ld entries\n", latency.drops);

  // Throughput: the highest offered rate that is delivered without drops.
  double best = 0;
  for (double rate : {200000.0, 400000.0, 800000.0, 1600000.0}) {
    Run r = runAt(rate, long(rate / kProducers), false);  // one second's worth
    std::fprintf(stderr, "offered %.0f/s: delivered %.0f/s, dropped %ld\n", rate, r.delivered, r.drops);
    if (r.drops > 0) break;
    best = std::max(best, r.delivered);
  }
  std::printf("delivered_without_drops: %.0f entries/s\n", best);
  return 0;
}
