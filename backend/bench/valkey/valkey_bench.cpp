// Clearing a large cache on one loopback cache server, in alternated pairs:
// a minimal hiredis program doing the clearing's own sequence (one SCAN
// COUNT 100, then one DEL of its keys, strictly in turn), then the command's
// clearing, on the same data, again and again. Beside each the floor that
// no client can beat: its round trips times the loopback round trip (a
// PING loop right before it) plus the server's own time for its commands
// (INFO commandstats); and FLUSHDB of the same data for scale. Per pair the
// ratios are taken, so that load elsewhere on the machine touches both
// sides of each; their median and range are printed. CPU time is exact;
// its split into user and system time is the kernel's sampling, rough for
// a side that spends little of it in user space.
//   bench_valkey [--pairs N] [keys...]    (default 9 pairs, 1000000 and 5000000 keys)
// The server and both clients run on the first core the bench may use: pin
// it to cores that are otherwise idle for figures that reproduce, e.g.
//   taskset -c 0-3 build/bench/bench_valkey       (all on core 0)

#include <hiredis/hiredis.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/repeat.h"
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

double seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

// This process's CPU time so far; the server is a child and not counted.
struct Cpu {
  double user = 0, sys = 0;
};

Cpu cpuNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// One clearing: its wall and CPU time, and what the server counted.
struct Sample {
  double wall = 0, user = 0, sys = 0;  // seconds
  long commands = 0;                   // SCAN and DEL calls
  double serverSeconds = 0;            // the server's own time in them
  double roundTrip = 0;                // seconds, measured right before
  // The least time any client could take: each command's round trip and
  // the server's time for it.
  double floor() const { return double(commands) * roundTrip + serverSeconds; }
  double cpu() const { return user + sys; }
};

// The calls and usec of SCAN and DEL since the last CONFIG RESETSTAT.
void readCommandStats(testsupport::RedisServer& server, Sample& s) {
  std::string info = server.Command({"INFO", "commandstats"});
  for (const char* command : {"cmdstat_scan:", "cmdstat_del:"}) {
    size_t at = info.find(command);
    if (at == std::string::npos) continue;
    const char* line = info.c_str() + at;
    if (const char* calls = std::strstr(line, "calls=")) s.commands += std::atol(calls + 6);
    if (const char* usec = std::strstr(line, "usec=")) s.serverSeconds += std::atof(usec + 5) / 1e6;
  }
}

void populate(testsupport::RedisServer& server, long keys) {
  std::string reply = server.Command({"DEBUG", "POPULATE", std::to_string(keys), "key", "10"});
  if (reply != "OK" || server.Command({"DBSIZE"}) != std::to_string(keys)) die("populate failed: " + reply);
}

// Seconds per loopback round trip, from a loop of PINGs.
double roundTrip(redisContext* c) {
  auto start = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    auto* reply = static_cast<redisReply*>(redisCommand(c, "PING"));
    if (reply == nullptr) die("hiredis PING failed");
    freeReplyObject(reply);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / kPings;
}

// Fills the database, measures the round trip, then times body with the
// server's counters reset. Each side of a pair goes through the same steps,
// so that neither meets the server in another state.
Sample clearing(testsupport::RedisServer& server, redisContext* pinger, long keys, const char* who,
                const std::function<void()>& body) {
  populate(server, keys);
  Sample s;
  s.roundTrip = roundTrip(pinger);
  server.Command({"CONFIG", "RESETSTAT"});
  Cpu before = cpuNow();
  auto start = Clock::now();
  body();
  s.wall = std::chrono::duration<double>(Clock::now() - start).count();
  Cpu after = cpuNow();
  s.user = after.user - before.user;
  s.sys = after.sys - before.sys;
  readCommandStats(server, s);
  if (std::string left = server.Command({"DBSIZE"}); left != "0") die(std::string(who) + " left " + left + " keys");
  return s;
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

// The figures of every pair for one number of keys.
struct Pairs {
  std::vector<Sample> anchor, command;
  std::vector<double> flush;  // seconds
};

// f of each pair.
std::vector<double> each(const Pairs& p, const std::function<double(size_t)>& f) {
  std::vector<double> out;
  for (size_t i = 0; i < p.anchor.size(); ++i) out.push_back(f(i));
  return out;
}

void report(const std::string& name, const Pairs& p) {
  auto print = [&](const std::string& figure, const std::function<double(size_t)>& f, const char* unit, int decimals) {
    bench::PrintSpread(name + " " + figure, bench::SpreadOf(each(p, f)), unit, decimals);
  };
  const auto& a = p.anchor;
  const auto& c = p.command;
  print("round trips", [&](size_t i) { return double(c[i].commands); }, "commands", 0);
  print("loopback round trip", [&](size_t i) { return c[i].roundTrip * 1e6; }, "us", 2);
  print("hiredis server time", [&](size_t i) { return a[i].serverSeconds * 1e3; }, "ms", 0);
  print("clear server time", [&](size_t i) { return c[i].serverSeconds * 1e3; }, "ms", 0);
  print("hiredis floor", [&](size_t i) { return a[i].floor() * 1e3; }, "ms", 0);
  print("clear floor", [&](size_t i) { return c[i].floor() * 1e3; }, "ms", 0);
  print("hiredis wall", [&](size_t i) { return a[i].wall * 1e3; }, "ms", 0);
  print("clear wall", [&](size_t i) { return c[i].wall * 1e3; }, "ms", 0);
  print("hiredis cpu", [&](size_t i) { return a[i].cpu() * 1e3; }, "ms", 0);
  print("clear cpu", [&](size_t i) { return c[i].cpu() * 1e3; }, "ms", 0);
  print("clear to hiredis wall", [&](size_t i) { return c[i].wall / a[i].wall; }, "x", 3);
  print("clear to hiredis cpu", [&](size_t i) { return c[i].cpu() / a[i].cpu(); }, "x", 3);
  print("clear to hiredis user", [&](size_t i) { return c[i].user / a[i].user; }, "x", 3);
  print("clear to hiredis sys", [&](size_t i) { return c[i].sys / a[i].sys; }, "x", 3);
  print("hiredis to floor wall", [&](size_t i) { return a[i].wall / a[i].floor(); }, "x", 3);
  print("clear to floor wall", [&](size_t i) { return c[i].wall / c[i].floor(); }, "x", 3);
  std::vector<double> flushMs;
  for (double seconds : p.flush) flushMs.push_back(seconds * 1e3);
  bench::PrintSpread(name + " flushdb wall", bench::SpreadOf(flushMs), "ms", 0);
}

std::string keysName(long keys) {
  if (keys % 1000000 == 0) return std::to_string(keys / 1000000) + "M";
  if (keys % 1000 == 0) return std::to_string(keys / 1000) + "k";
  return std::to_string(keys);
}

}  // namespace

// Narrows this process to the first core it may run on, so that the server
// started next shares it: the exchange goes strictly in turn, and on one
// core it goes without the cross-core wake-ups whose latency otherwise
// dominates the figures and scatters them. Gives the core.
int pinToOneCore() {
  cpu_set_t given;
  if (sched_getaffinity(0, sizeof given, &given) != 0) die("sched_getaffinity failed");
  int core = 0;
  while (core < CPU_SETSIZE && !CPU_ISSET(core, &given)) ++core;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) die("sched_setaffinity failed");
  return core;
}

int main(int argc, char** argv) {
  // A clearing's time wanders by some 10 % on a shared machine: nine pairs
  // put the median within a few per cent.
  int pairs = 9;
  std::vector<long> keyCounts;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--pairs" && i + 1 < argc) {
      pairs = std::atoi(argv[++i]);
    } else {
      keyCounts.push_back(std::atol(argv[i]));
    }
  }
  if (keyCounts.empty()) keyCounts = {1000000, 5000000};
  if (pairs < 1) die("usage: bench_valkey [--pairs N] [keys...]");
  std::printf("valkey core: %d (the server's and the clients')\n", pinToOneCore());

  testsupport::RedisServerOptions options;
  options.debugCommand = true;
  testsupport::RedisServer server(options);
  platform::valkey::Options clientOptions;
  clientOptions.address = server.Address();
  auto client = platform::valkey::Client::Connect(clientOptions);
  if (!client) die("connect: " + client.error().Text());
  std::unique_ptr<redisContext, decltype(&redisFree)> owner(redisConnect("127.0.0.1", server.Port()), redisFree);
  redisContext* anchor = owner.get();
  if (anchor == nullptr || anchor->err != 0) die("hiredis connect failed");
  auto clearWithCommand = [&] {
    if (auto r = cache::clearAllKeys(**client, cache::kScanTimeout, cache::DefaultCacheTimeout); !r) {
      die("clear: " + r.error().Text());
    }
  };

  for (long keys : keyCounts) {
    Pairs p;
    // Each measured clearing fills what the one before it emptied with
    // DEL: the server's memory is in the same state for both sides.
    clearing(server, anchor, keys, "warm-up", [&] { clearWithHiredis(anchor); });
    for (int pair = 0; pair < pairs; ++pair) {
      p.anchor.push_back(clearing(server, anchor, keys, "hiredis", [&] { clearWithHiredis(anchor); }));
      p.command.push_back(clearing(server, anchor, keys, "clear", clearWithCommand));
    }
    for (int run = 0; run < 3; ++run) {
      populate(server, keys);
      auto start = Clock::now();
      server.Command({"FLUSHDB"});
      p.flush.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    report("valkey " + keysName(keys), p);
    std::fflush(stdout);
  }
  server.Stop();
  return 0;
}
