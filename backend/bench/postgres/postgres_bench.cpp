// Resets 14 seeded PostgreSQL instances (20 leftover databases, 20 roles
// and 3 slots each) twice in one run: once with the command's own code
// (postgres_reset_worker), once with a shell script that calls psql per
// statement. Prints wall times, their ratio, the command's CPU share of its
// wall time and its peak resident memory, as "name: value unit" lines.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/pg_cluster.h"

namespace {

using testsupport::PgCluster;

constexpr int kInstances = 14;
constexpr int kDatabases = 20;
constexpr int kRoles = 20;
constexpr const char* kPassword = "bench 'pw' = \\";
constexpr const char* kServerBin = "/usr/lib/postgresql/15/bin";

std::string numbered(const char* prefix, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%02d", prefix, i);
  return buf;
}

void seed(const PgCluster& c) {
  for (int i = 1; i <= kDatabases; ++i) c.Exec("CREATE DATABASE " + numbered("leftover_db_", i));
  std::string roles;
  for (int i = 1; i <= kRoles; ++i) {
    std::string role = numbered("leftover_role_", i);
    roles += "CREATE ROLE " + role + ";";
    // A quarter of them own something, which the reset must hand over.
    if (i % 4 == 0) roles += "CREATE TABLE IF NOT EXISTS owned_by_" + role + "(id int); ALTER TABLE owned_by_" + role + " OWNER TO " + role + ";";
  }
  c.Exec(roles);
  c.Exec("SELECT pg_create_physical_replication_slot('dumpvault_slot_1'), "
         "pg_create_physical_replication_slot('dumpvault_basebackup_2'), "
         "pg_create_physical_replication_slot('dumpvault_slot_3')");
}

// Seeds the instances side by side; the first failure is thrown here.
void seedAll(const std::vector<std::unique_ptr<PgCluster>>& clusters) {
  std::vector<std::string> errors(clusters.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < clusters.size(); ++i) {
    workers.emplace_back([&, i] {
      try {
        seed(*clusters[i]);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const std::string& e : errors) {
    if (!e.empty()) throw std::runtime_error("seeding: " + e);
  }
}

void checkClean(const std::vector<std::unique_ptr<PgCluster>>& clusters, const char* who) {
  for (const auto& c : clusters) {
    auto dbs = c->Query("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE NOT datistemplate");
    auto roles = c->Query("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE rolname NOT LIKE 'pg\\_%'");
    auto slots = c->Query("SELECT count(*) FROM pg_replication_slots");
    if (dbs[0] != "postgres,testdb" || roles[0] != "postgres,testuser" || slots[0] != "0") {
      throw std::runtime_error(std::string(who) + " left " + dbs[0] + " / " + roles[0] + " / slots " + slots[0]);
    }
  }
}

struct Measured {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long maxRssKb = 0;
};

// Runs argv with extra environment entries, output to /dev/null, and
// measures it (and the children it waited for) from outside.
Measured measure(std::vector<std::string> argv, std::vector<std::string> env) {
  for (const char* keep : {"PATH", "HOME", "LANG"}) {
    bool given = false;
    for (const std::string& e : env) given = given || e.starts_with(std::string(keep) + "=");
    if (const char* v = std::getenv(keep); v != nullptr && !given) env.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measured m;
  m.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  m.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  m.maxRssKb = usage.ru_maxrss;
  return m;
}

}  // namespace

int main() {
  try {
    std::vector<std::unique_ptr<PgCluster>> clusters;
    std::vector<std::string> ports;
    for (int i = 0; i < kInstances; ++i) {
      clusters.push_back(PgCluster::Start());
      clusters.back()->Exec("CREATE ROLE testuser LOGIN SUPERUSER PASSWORD $pw$" + std::string(kPassword) + "$pw$");
      ports.push_back(clusters.back()->PortText());
    }
    const std::string host = clusters.front()->Host();

    seedAll(clusters);
    std::vector<std::string> worker = {BENCH_WORKER, host};
    worker.insert(worker.end(), ports.begin(), ports.end());
    Measured command = measure(worker, {std::string("TEST_POSTGRES_PASSWORD=") + kPassword});
    checkClean(clusters, "the command");

    seedAll(clusters);
    std::vector<std::string> script = {"/bin/bash", BENCH_PSQL_SCRIPT, host};
    script.insert(script.end(), ports.begin(), ports.end());
    // The server's own psql first in PATH: Debian's /usr/bin/psql is a
    // wrapper script that would make every call slower still.
    std::string path = std::string("PATH=") + kServerBin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    Measured byHand = measure(script, {std::string("PGPASSWORD=") + kPassword, path});
    checkClean(clusters, "the psql script");

    std::printf("postgres reset 14 instances command wall: %.3f s\n", command.wallSeconds);
    std::printf("postgres reset 14 instances psql script wall: %.3f s\n", byHand.wallSeconds);
    std::printf("postgres reset wall ratio command/script: %.3f ratio\n", command.wallSeconds / byHand.wallSeconds);
    std::printf("postgres reset command cpu share of wall: %.2f %%\n", 100.0 * command.cpuSeconds / command.wallSeconds);
    std::printf("postgres reset command peak rss: %.1f MB\n", command.maxRssKb / 1024.0);
    std::printf("postgres reset psql script cpu: %.3f s\n", byHand.cpuSeconds);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_postgres: %s\n", e.what());
    return 1;
  }
}
