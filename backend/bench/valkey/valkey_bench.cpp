// Clearing a large cache, side by side in one run on one loopback
// redis-server: the command's clearing (one SCAN COUNT 100, then one DEL of
// its keys, strictly in turn), a minimal hiredis program doing the identical
// sequence, FLUSHDB on the same data, and the loopback round trip of a PING.
// Each is repeated; medians, spreads ((max - min) / median) and ratios of
// medians are printed.
//   bench_valkey [keys [runs]]    (default 1000000 keys, 5 runs)

#include <hiredis/hiredis.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/util/cache/cache_internal.h"
#include "internal/util/cache/utils.h"
#include "testsupport/redis_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPings = 20000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// This process's CPU time so far, user and system; the server is a child
// and not counted.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Sample {
  double wall = 0, cpu = 0;  // seconds
};

Sample measure(const std::function<void()>& body) {
  double cpu = cpuSeconds();
  auto start = Clock::now();
  body();
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpu};
}

void populate(testsupport::RedisServer& server, long keys) {
  std::string reply = server.Command({"DEBUG", "POPULATE", std::to_string(keys), "key", "10"});
  if (reply != "OK" || server.Command({"DBSIZE"}) != std::to_string(keys)) die("populate failed: " + reply);
}

void expectEmpty(testsupport::RedisServer& server, const char* who) {
  if (std::string left = server.Command({"DBSIZE"}); left != "0") die(std::string(who) + " left " + left + " keys");
}

redisContext* connectHiredis(int port) {
  redisContext* c = redisConnect("127.0.0.1", port);
  if (c == nullptr || c->err != 0) die("hiredis connect failed");
  return c;
}

// The anchor: the plainest hiredis program for the same sequence.
void clearWithHiredis(redisContext* c) {
  std::string cursor = "0";
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  do {
    auto* scan = static_cast<redisReply*>(redisCommand(c, "SCAN %s MATCH * COUNT 100", cursor.c_str()));
    if (scan == nullptr || scan->type != REDIS_REPLY_ARRAY) die("hiredis SCAN failed");
    cursor.assign(scan->element[0]->str, scan->element[0]->len);
    const redisReply* keys = scan->element[1];
    if (keys->elements > 0) {
      argv.assign(1, "DEL");
      lengths.assign(1, 3);
      for (size_t i = 0; i < keys->elements; ++i) {
        argv.push_back(keys->element[i]->str);
        lengths.push_back(keys->element[i]->len);
      }
      auto* del = static_cast<redisReply*>(redisCommandArgv(c, int(argv.size()), argv.data(), lengths.data()));
      if (del == nullptr) die("hiredis DEL failed");
      freeReplyObject(del);
    }
    freeReplyObject(scan);
  } while (cursor != "0");
}

void pingLoop(redisContext* c) {
  for (int i = 0; i < kPings; ++i) {
    auto* reply = static_cast<redisReply*>(redisCommand(c, "PING"));
    if (reply == nullptr) die("hiredis PING failed");
    freeReplyObject(reply);
  }
}

// SCAN and DEL calls since the last CONFIG RESETSTAT, from INFO commandstats.
long roundTrips(testsupport::RedisServer& server) {
  std::string info = server.Command({"INFO", "commandstats"});
  long total = 0;
  for (const char* command : {"cmdstat_scan:calls=", "cmdstat_del:calls="}) {
    size_t at = info.find(command);
    if (at != std::string::npos) total += std::atol(info.c_str() + at + std::char_traits<char>::length(command));
  }
  return total;
}

struct Series {
  std::vector<double> values;
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double spreadPercent() const {
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return (*hi - *lo) / median() * 100;
  }
};

Series pairedRatio(const Series& a, const Series& b) {
  Series ratio;
  for (size_t i = 0; i < a.values.size(); ++i) ratio.values.push_back(a.values[i] / b.values[i]);
  return ratio;
}

void print(const char* name, const Series& s, double scale, const char* unit) {
  std::printf("%s_median: %.1f %s\n", name, s.median() * scale, unit);
  std::printf("%s_spread: %.1f %%\n", name, s.spreadPercent());
}

// Every figure of all runs.
struct Results {
  Series clearWall, clearCpu, hiredisWall, hiredisCpu, flushWall, pingWall;
  long trips = 0;  // SCAN and DEL calls of one clearing
};

void report(const Results& r, long keys, int runs) {
  std::printf("valkey_keys: %ld keys\n", keys);
  std::printf("valkey_runs: %d runs\n", runs);
  std::printf("valkey_clear_round_trips: %ld commands\n", r.trips);
  print("valkey_clear_wall", r.clearWall, 1e3, "ms");
  print("valkey_clear_client_cpu", r.clearCpu, 1e3, "ms");
  print("valkey_hiredis_wall", r.hiredisWall, 1e3, "ms");
  print("valkey_hiredis_client_cpu", r.hiredisCpu, 1e3, "ms");
  print("valkey_flushdb_wall", r.flushWall, 1e3, "ms");
  print("valkey_round_trip", r.pingWall, 1e6, "us");
  std::printf("valkey_clear_to_hiredis_wall_ratio: %.3f x\n", r.clearWall.median() / r.hiredisWall.median());
  std::printf("valkey_clear_to_hiredis_cpu_ratio: %.3f x\n", r.clearCpu.median() / r.hiredisCpu.median());
  // Each run's two clearings ran one right after the other: their ratio
  // cancels much of what other load on the machine does to both.
  std::printf("valkey_clear_to_hiredis_wall_paired_ratio: %.3f x\n", pairedRatio(r.clearWall, r.hiredisWall).median());
  std::printf("valkey_clear_to_hiredis_cpu_paired_ratio: %.3f x\n", pairedRatio(r.clearCpu, r.hiredisCpu).median());
  std::printf("valkey_clear_to_flushdb_wall_ratio: %.2f x\n", r.clearWall.median() / r.flushWall.median());
  std::printf("valkey_clear_to_round_trips_ratio: %.2f x\n",
              r.clearWall.median() / (double(r.trips) * r.pingWall.median()));
}

}  // namespace

int main(int argc, char** argv) {
  long keys = argc > 1 ? std::atol(argv[1]) : 1000000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  testsupport::RedisServerOptions options;
  options.debugCommand = true;
  testsupport::RedisServer server(options);

  platform::valkey::Options clientOptions;
  clientOptions.address = server.Address();
  auto client = platform::valkey::Client::Connect(clientOptions);
  if (!client) die("connect: " + client.error().Text());
  redisContext* anchor = connectHiredis(server.Port());

  Results r;
  auto runClear = [&] {
    populate(server, keys);
    server.Command({"CONFIG", "RESETSTAT"});
    Sample s = measure([&] {
      if (auto result = cache::clearAllKeys(**client, cache::scanTimeout, cache::DefaultCacheTimeout); !result) {
        die("clear: " + result.error().Text());
      }
    });
    r.trips = roundTrips(server);
    expectEmpty(server, "clear");
    r.clearWall.values.push_back(s.wall);
    r.clearCpu.values.push_back(s.cpu);
  };
  auto runHiredis = [&] {
    populate(server, keys);
    Sample s = measure([&] { clearWithHiredis(anchor); });
    expectEmpty(server, "hiredis");
    r.hiredisWall.values.push_back(s.wall);
    r.hiredisCpu.values.push_back(s.cpu);
  };
  for (int run = 0; run < runs; ++run) {
    // In turns, so that neither always comes first after a fresh fill.
    if (run % 2 == 0) runClear();
    runHiredis();
    if (run % 2 == 1) runClear();
    populate(server, keys);
    r.flushWall.values.push_back(measure([&] { server.Command({"FLUSHDB"}); }).wall);
    r.pingWall.values.push_back(measure([&] { pingLoop(anchor); }).wall / kPings);
  }
  report(r, keys, runs);
  redisFree(anchor);
  server.Stop();
  return 0;
}
