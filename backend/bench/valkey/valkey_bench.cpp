// Clearing a large cache: one SCAN COUNT 100 and one DEL per batch, strictly
// in sequence, against FLUSHDB on the same data, on a loopback redis-server.
//   bench_valkey [keys]    (default 1000000)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/util/cache/cache_internal.h"
#include "internal/util/cache/utils.h"
#include "testsupport/redis_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct CpuTime {
  double user = 0, system = 0;
};

// This process's CPU time so far; the server is a child and not counted.
CpuTime cpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void populate(testsupport::RedisServer& server, long keys) {
  std::string reply = server.Command({"DEBUG", "POPULATE", std::to_string(keys), "key", "10"});
  std::string size = server.Command({"DBSIZE"});
  if (reply != "OK" || size != std::to_string(keys)) {
    std::fprintf(stderr, "populate failed: %s, DBSIZE %s\n", reply.c_str(), size.c_str());
    std::exit(1);
  }
}

// The server's own time spent in a command since the last CONFIG RESETSTAT,
// in milliseconds, from INFO commandstats.
double serverMillis(testsupport::RedisServer& server, const std::string& command) {
  std::string info = server.Command({"INFO", "commandstats"});
  size_t at = info.find("cmdstat_" + command + ":");
  if (at == std::string::npos) return 0;
  at = info.find("usec=", at);
  return at == std::string::npos ? 0 : std::atof(info.c_str() + at + 5) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  long keys = argc > 1 ? std::atol(argv[1]) : 1000000;
  testsupport::RedisServerOptions options;
  options.debugCommand = true;
  testsupport::RedisServer server(options);

  populate(server, keys);
  auto flushStart = Clock::now();
  server.Command({"FLUSHDB"});
  double flushWall = since(flushStart);

  populate(server, keys);
  platform::valkey::Options clientOptions;
  clientOptions.address = server.Address();
  auto client = platform::valkey::Client::Connect(clientOptions);
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().Text().c_str());
    return 1;
  }
  server.Command({"CONFIG", "RESETSTAT"});
  CpuTime cpuStart = cpuTime();
  auto start = Clock::now();
  auto result = cache::clearAllKeys(**client, cache::scanTimeout, cache::DefaultCacheTimeout);
  double wall = since(start);
  CpuTime cpuEnd = cpuTime();
  double user = cpuEnd.user - cpuStart.user;
  double system = cpuEnd.system - cpuStart.system;
  double cpu = user + system;
  if (!result) {
    std::fprintf(stderr, "clear: %s\n", result.error().Text().c_str());
    return 1;
  }
  if (std::string left = server.Command({"DBSIZE"}); left != "0") {
    std::fprintf(stderr, "clear left %s keys\n", left.c_str());
    return 1;
  }

  std::printf("valkey_clear_keys: %ld keys\n", keys);
  std::printf("valkey_clear_wall: %.1f ms\n", wall * 1e3);
  std::printf("valkey_clear_rate: %.0f keys/s\n", double(keys) / wall);
  std::printf("valkey_clear_client_cpu: %.1f ms\n", cpu * 1e3);
  std::printf("valkey_clear_client_cpu_user: %.1f ms\n", user * 1e3);
  std::printf("valkey_clear_client_cpu_system: %.1f ms\n", system * 1e3);
  std::printf("valkey_clear_client_cpu_share: %.1f %%\n", cpu / wall * 100);
  std::printf("valkey_server_scan_time: %.1f ms\n", serverMillis(server, "scan"));
  std::printf("valkey_server_del_time: %.1f ms\n", serverMillis(server, "del"));
  std::printf("valkey_flushdb_wall: %.1f ms\n", flushWall * 1e3);
  std::printf("valkey_clear_to_flushdb_ratio: %.2f x\n", wall / flushWall);
  server.Stop();
  return 0;
}
