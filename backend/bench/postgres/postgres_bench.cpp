// Resets 14 PostgreSQL instances seeded the way scripts/testenv seeds its
// test instances (four leftover databases, one of them with an open
// session, three roles, two of the service's slots and one slot that is
// kept), on the majors the instances' labels name (12 to 18, from
// scripts/testenv's cached builds where installed, else Debian's 15).
// Each run reseeds every instance and then resets all fourteen with:
//   - the command's code (postgres_reset_worker);
//   - when BENCH_POSTGRES_BASELINE_WORKER names one, a postgres_reset_worker
//     built from an earlier commit (see baseline_worker.sh);
//   - a shell script that calls psql once per statement.
// They take turns, in alternating order, kRuns times. Prints medians and
// the range of wall times, the ratios of paired runs, the servers' own
// time in the statements of each (from log_min_duration_statement), in
// DROP DATABASE alone and how many of those took 100 ms or more (the
// server's wait for ended sessions), the command's CPU share and peak
// resident memory,
// as "name: value unit" lines.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/instances.h"
#include "testsupport/pg_cluster.h"

namespace {

using testsupport::PgCluster;
using testsupport::PgSession;

constexpr int kRuns = 9;
constexpr const char* kPassword = "bench 'pw' = \\";
constexpr const char* kDebianBin = "/usr/lib/postgresql/15/bin";

// What scripts/testenv leaves on a test instance besides "testdb" (which
// every reset creates anew), and what a reset keeps.
const std::vector<std::string> kSeedStatements = {
    "CREATE DATABASE dump_target",
    "CREATE DATABASE restore_2f9c",
    "CREATE ROLE backup_reader LOGIN; CREATE ROLE restore_owner LOGIN CREATEDB; CREATE ROLE pgadmin",
    "CREATE DATABASE dump_restore OWNER restore_owner",
    "CREATE SCHEMA IF NOT EXISTS restore_area; ALTER SCHEMA restore_area OWNER TO restore_owner; "
    "CREATE TABLE IF NOT EXISTS restore_area.restored_rows (id int, payload text); "
    "ALTER TABLE restore_area.restored_rows OWNER TO restore_owner; "
    "GRANT SELECT ON restore_area.restored_rows TO backup_reader",
    "SELECT pg_create_physical_replication_slot('dumpvault_slot_4b1e'), "
    "pg_create_physical_replication_slot('dumpvault_basebackup_7c2d')",
};
constexpr const char* kCleanRoles = "postgres,testuser";
constexpr const char* kCleanDatabases = "postgres,testdb";
constexpr const char* kKeptSlot = "standby_keep";

struct Instance {
  std::unique_ptr<PgCluster> cluster;
  std::unique_ptr<PgSession> openSession;  // on dump_target until a reset ends it
  bool fromBuild = false;
};

// The major a label names: "physical-17-tablespace" gives 17.
int majorOf(const std::string& label) { return std::stoi(label.substr(label.find('-') + 1, 2)); }

Instance start(const std::string& label) {
  testsupport::PgClusterOptions options;
  options.settings = {"log_min_duration_statement = 0"};
  auto build = testsupport::PgBuildBinDir(majorOf(label));
  options.binDir = build ? *build : std::filesystem::path(kDebianBin);
  Instance i{PgCluster::Start(options), nullptr, build.has_value()};
  i.cluster->Exec("CREATE ROLE testuser LOGIN SUPERUSER PASSWORD $pw$" + std::string(kPassword) + "$pw$");
  i.cluster->Exec(std::string("SELECT pg_create_physical_replication_slot('") + kKeptSlot + "')");
  i.cluster->Exec("CREATE DATABASE testdb");
  return i;
}

void seed(Instance& i) {
  for (const std::string& sql : kSeedStatements) i.cluster->Exec(sql);
  i.cluster->Exec("CREATE TABLE leftover_rows AS SELECT g AS id, md5(g::text) AS payload FROM generate_series(1, 1000) g",
                  "testdb");
  i.cluster->Exec("CREATE TABLE restored_table AS SELECT g AS id FROM generate_series(1, 1000) g", "dump_target");
  // As scripts/testenv holds it: a session busy in a long statement.
  i.openSession = i.cluster->OpenSession("dump_target");
  i.openSession->SendQuery("SELECT pg_sleep(86400)");
}

// Seeds the instances side by side; the first failure is thrown here.
void seedAll(std::vector<Instance>& instances) {
  std::vector<std::string> errors(instances.size());
  std::vector<std::thread> workers;
  for (size_t n = 0; n < instances.size(); ++n) {
    workers.emplace_back([&, n] {
      try {
        seed(instances[n]);
      } catch (const std::exception& e) {
        errors[n] = e.what();
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const std::string& e : errors) {
    if (!e.empty()) throw std::runtime_error("seeding: " + e);
  }
}

void checkClean(std::vector<Instance>& instances, const std::string& who) {
  for (Instance& i : instances) {
    const PgCluster& c = *i.cluster;
    std::string dbs = c.QueryOne("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE NOT datistemplate");
    std::string roles = c.QueryOne("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE rolname NOT LIKE 'pg\\_%'");
    std::string slots = c.QueryOne("SELECT string_agg(slot_name, ',') FROM pg_replication_slots");
    if (dbs != kCleanDatabases || roles != kCleanRoles || slots != kKeptSlot) {
      throw std::runtime_error(who + " left " + dbs + " / " + roles + " / slots " + slots);
    }
    i.openSession.reset();
  }
}

struct Measured {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long maxRssKb = 0;
  double serverSeconds = 0;  // every statement, as the servers logged them
  double dropSeconds = 0;    // DROP DATABASE alone
  double slowDrops = 0;      // DROP DATABASE statements of 100 ms or more
};

// Where each server's log ends now.
std::vector<std::uintmax_t> logEnds(const std::vector<Instance>& instances) {
  std::vector<std::uintmax_t> ends;
  for (const Instance& i : instances) ends.push_back(std::filesystem::file_size(i.cluster->LogFile()));
  return ends;
}

// Adds up the durations the servers logged after the given ends.
void addServerTime(const std::vector<Instance>& instances, const std::vector<std::uintmax_t>& from, Measured& m) {
  static const std::regex duration(R"(duration: ([0-9.]+) ms)");
  for (size_t n = 0; n < instances.size(); ++n) {
    std::ifstream log(instances[n].cluster->LogFile());
    log.seekg(std::streamoff(from[n]));
    std::smatch match;
    for (std::string line; std::getline(log, line);) {
      if (!std::regex_search(line, match, duration)) continue;
      double seconds = std::stod(match[1]) / 1000;
      m.serverSeconds += seconds;
      if (line.find("execute <unnamed>: DROP DATABASE") != std::string::npos ||
          line.find("statement: DROP DATABASE") != std::string::npos) {
        m.dropSeconds += seconds;
        // The server waits for ended sessions in steps of 100 ms.
        if (seconds >= 0.1) m.slowDrops += 1;
      }
    }
  }
}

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

// One way of resetting the instances, and what its runs measured.
struct Contender {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<Measured> runs;
};

double median(std::vector<double> v) {
  std::ranges::sort(v);
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printSpread(const std::string& figure, std::vector<double> v, const char* unit) {
  std::ranges::sort(v);
  std::printf("%s median: %.3f %s\n", figure.c_str(), median(v), unit);
  std::printf("%s min: %.3f %s\n", figure.c_str(), v.front(), unit);
  std::printf("%s max: %.3f %s\n", figure.c_str(), v.back(), unit);
}

std::vector<double> figures(const Contender& c, double Measured::*field) {
  std::vector<double> out;
  for (const Measured& m : c.runs) out.push_back(m.*field);
  return out;
}

void printRatio(const Contender& a, const Contender& b) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.runs.size(); ++i) ratios.push_back(a.runs[i].wallSeconds / b.runs[i].wallSeconds);
  printSpread("postgres reset wall ratio " + a.name + "/" + b.name, ratios, "ratio");
}

std::vector<Contender> contenders(const std::string& host, const std::vector<std::string>& ports) {
  std::vector<Contender> out;
  const std::string password = std::string("TEST_POSTGRES_PASSWORD=") + kPassword;
  out.push_back({"command", {BENCH_WORKER, host}, {password}, {}});
  out.push_back({"command-jobs-14", {BENCH_WORKER, "--jobs", "14", host}, {password}, {}});
  if (const char* baseline = std::getenv("BENCH_POSTGRES_BASELINE_WORKER"); baseline != nullptr && *baseline) {
    out.push_back({"baseline", {baseline, host}, {password}, {}});
  }
  // The server's own psql first in PATH: Debian's /usr/bin/psql is a
  // wrapper script that would make every call slower still.
  const char* path = std::getenv("PATH");
  out.push_back({"script",
                 {"/bin/bash", BENCH_PSQL_SCRIPT, host},
                 {std::string("PGPASSWORD=") + kPassword, std::string("PATH=") + kDebianBin + ":" + (path ? path : "/usr/bin:/bin")},
                 {}});
  for (Contender& c : out) c.argv.insert(c.argv.end(), ports.begin(), ports.end());
  return out;
}

}  // namespace

int main() {
  try {
    std::vector<Instance> instances;
    std::vector<std::string> ports;
    int fromBuilds = 0;
    for (const auto& label : testsupport::kTestInstances) {
      instances.push_back(start(label.label));
      ports.push_back(instances.back().cluster->PortText());
      fromBuilds += instances.back().fromBuild;
    }
    std::vector<Contender> all = contenders(instances.front().cluster->Host(), ports);
    for (int run = 0; run < kRuns; ++run) {
      for (size_t k = 0; k < all.size(); ++k) {
        // Alternate the order, so neither side always runs on warmer servers.
        Contender& c = all[run % 2 ? all.size() - 1 - k : k];
        seedAll(instances);
        auto ends = logEnds(instances);
        c.runs.push_back(measure(c.argv, c.env));
        addServerTime(instances, ends, c.runs.back());
        checkClean(instances, c.name);
      }
    }
    std::printf("postgres reset runs of each: %d count\n", kRuns);
    std::printf("postgres reset servers from the cached builds: %d count\n", fromBuilds);
    for (const Contender& c : all) {
      printSpread("postgres reset 14 instances " + c.name + " wall", figures(c, &Measured::wallSeconds), "s");
      printSpread("postgres reset " + c.name + " server statement time", figures(c, &Measured::serverSeconds), "s");
      printSpread("postgres reset " + c.name + " server DROP DATABASE time", figures(c, &Measured::dropSeconds), "s");
      printSpread("postgres reset " + c.name + " DROP DATABASE of 100 ms or more", figures(c, &Measured::slowDrops),
                  "count");
    }
    // The parallel run against the one-by-one run; the command against the rest.
    for (size_t k = 1; k < all.size(); ++k) {
      if (all[k].name.starts_with("command-")) {
        printRatio(all[k], all.front());
      } else {
        printRatio(all.front(), all[k]);
      }
    }
    const Contender& command = all.front();
    std::vector<double> share, rss;
    for (const Measured& m : command.runs) {
      share.push_back(100.0 * m.cpuSeconds / m.wallSeconds);
      rss.push_back(m.maxRssKb / 1024.0);
    }
    printSpread("postgres reset command cpu share of wall", share, "%");
    printSpread("postgres reset command peak rss", rss, "MB");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_postgres: %s\n", e.what());
    return 1;
  }
}
