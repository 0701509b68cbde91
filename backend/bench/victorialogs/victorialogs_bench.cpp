// The VictoriaLogs writer shipping to a loopback HTTP sink with the
// command's settings (3 workers, batches of 100, 1 s tick), each figure
// over repeated runs (median and spread):
//  - the command's own pattern: one producer writing about 1,000 records a
//    second; the latency of Write (median and 99th percentile);
//  - four producers writing 200,000 records a second in all: the latency of
//    Write, and the records per second delivered to the sink with the
//    number dropped. Below the writer's capacity the delivered figure is the
//    offered rate, the same on every run, as long as nothing is dropped;
//  - four producers writing as fast as they can: the records per second
//    the writer delivers at most (its capacity), with drops expected.
// Delivery is counted at the sink over the middle of each run, once the
// pipeline is full and before the producers stop; drops are counted from
// the writer's own warning lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/repeat.h"
#include "internal/util/logger/victorialogs_writer.h"
#include "testsupport/http_sink.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace slog = platform::slog;

constexpr int kRuns = 5;

// Counts the writer's "channel buffer full" warnings instead of printing them.
class DropCounter : public slog::LineSink {
 public:
  platform::Result<> WriteLine(std::string_view line) override {
    if (line.find("buffer full") != std::string_view::npos) drops.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<long> drops{0};
};

struct Load {
  int producers = 4;
  double rate = 0;  // records per second in all; 0: as fast as they can
  Clock::duration length = 1s;
  bool timed = true;  // the latency of each Write is kept
};

struct Run {
  std::vector<long> latencies;  // ns per Write, all producers
  long written = 0;
  long drops = 0;
  double delivered = 0;  // records per second reaching the sink while producing
};

// Writes entries until the run's end, spaced evenly when the load has a
// rate. At high rates a producer sleeps a millisecond at a time and then
// writes what has come due, as a busy program logs in bursts; sleeping
// between single entries would flood the scheduler with wake-ups.
void produce(logger::VictoriaLogsWriter& writer, const Load& load, int p, Clock::time_point start,
             std::vector<long>& latencies, long& written) {
  auto interval = std::chrono::duration<double, std::nano>(load.rate > 0 ? 1e9 * load.producers / load.rate : 0);
  auto slack = load.rate > 0 && interval < 1ms ? Clock::duration(1ms) : Clock::duration(0);
  std::string producer = "p" + std::to_string(p);
  std::this_thread::sleep_until(start);
  for (long i = 0;; ++i) {
    auto due = start + std::chrono::duration_cast<Clock::duration>(interval * double(i));
    if (due >= start + load.length || (load.rate == 0 && Clock::now() >= start + load.length)) break;
    if (Clock::now() < due) std::this_thread::sleep_until(due + slack);
    logger::AttrMap attrs;
    attrs.emplace("i", slog::Value(int64_t(i)));
    attrs.emplace("producer", slog::Value(std::string(producer)));
    std::string message = "benchmark entry";
    auto before = Clock::now();
    writer.Write("INFO", std::move(message), std::move(attrs));
    auto after = Clock::now();
    if (load.timed) latencies.push_back(long(std::chrono::nanoseconds(after - before).count()));
    ++written;
  }
}

Run runLoad(const Load& load) {
  testsupport::HttpSink sink;
  sink.KeepRequests(false);
  auto drops = std::make_shared<DropCounter>();
  logger::WriterOptions options;
  options.internalSink = drops;
  auto writer = logger::NewVictoriaLogsWriter(sink.URL(), "bench", "secret", options);
  // Warm up: the workers' connections are open before the clock starts.
  for (int i = 0; i < 300; ++i) writer->Write("INFO", "warm-up", {});
  sink.WaitForEntries(300);

  std::vector<std::vector<long>> latencies(size_t(load.producers));
  std::vector<long> written(size_t(load.producers));
  auto start = Clock::now() + 10ms;
  std::vector<std::thread> producers;
  for (int p = 0; p < load.producers; ++p) {
    double seconds = std::chrono::duration<double>(load.length).count();
    if (load.timed) latencies[size_t(p)].reserve(size_t(load.rate / load.producers * seconds * 1.1 + 1));
    producers.emplace_back([&, p] { produce(*writer, load, p, start, latencies[size_t(p)], written[size_t(p)]); });
  }
  std::this_thread::sleep_until(start + load.length / 5);
  auto from = Clock::now();
  size_t fromEntries = sink.Entries();
  std::this_thread::sleep_until(start + load.length * 4 / 5);
  auto to = Clock::now();
  size_t toEntries = sink.Entries();
  for (auto& t : producers) t.join();
  Run run;
  for (long w : written) run.written += w;
  run.drops = drops->drops.load();
  run.delivered = double(toEntries - fromEntries) / std::chrono::duration<double>(to - from).count();
  writer->Shutdown();
  for (auto& l : latencies) run.latencies.insert(run.latencies.end(), l.begin(), l.end());
  return run;
}

double percentile(std::vector<long>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return double(v[k]);
}

// The figures of kRuns runs of load, printed under name.
void report(const std::string& name, const Load& load, bool delivery) {
  std::vector<double> median, p99, delivered, dropped;
  for (int r = 0; r < kRuns; ++r) {
    Run run = runLoad(load);
    median.push_back(percentile(run.latencies, 0.50));
    p99.push_back(percentile(run.latencies, 0.99));
    delivered.push_back(run.delivered);
    dropped.push_back(double(run.drops));
    std::fprintf(stderr, "%s run %d: written %ld, delivered %.0f/s, dropped %ld\n", name.c_str(), r + 1, run.written,
                 run.delivered, run.drops);
  }
  if (load.timed) {
    bench::PrintSpread(name + " write latency median", bench::SpreadOf(median), "ns");
    bench::PrintSpread(name + " write latency p99", bench::SpreadOf(p99), "ns");
  }
  if (delivery) {
    bench::PrintSpread(name + " delivered", bench::SpreadOf(delivered), "entries/s");
    bench::PrintSpread(name + " dropped", bench::SpreadOf(dropped), "entries");
  }
}

}  // namespace

int main() {
  report("vl 1 producer 1000/s", Load{1, 1000, 2s, true}, false);
  report("vl 4 producers 200000/s", Load{4, 200000, 1s, true}, true);
  report("vl 4 producers flat out", Load{4, 0, 1s, false}, true);
  return 0;
}
