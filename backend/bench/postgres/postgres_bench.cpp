// Resets 14 PostgreSQL instances seeded the way scripts/testenv seeds its
// test instances (four leftover databases, one of them with an open
// session, three roles, two of the service's slots and one slot that is
// kept), on the majors the instances' labels name (12 to 18, from
// scripts/testenv's cached builds where installed, else Debian's 15).
// Each run reseeds every instance and then resets all fourteen with:
//   - the command's code (postgres_reset_worker), one by one, with
//     --jobs 14 and with --jobs 4;
//   - when BENCH_POSTGRES_BASELINE_WORKER names one, a postgres_reset_worker
//     built from an earlier commit (see baseline_worker.sh), one by one and
//     with --jobs 14;
//   - the anchor: a shell script that calls the psql client binary once per
//     statement (the binary itself: Debian's psql on PATH is a Perl wrapper
//     whose start-up would be most of what the anchor measures).
// They take turns, in alternating order, kRuns times, so that the i-th runs
// of each form a pair. Prints medians and the range of wall times, the
// ratios of the pairs (command/anchor, --jobs N/one by one), the servers'
// own time in the statements of each (from log_min_duration_statement), in
// DROP DATABASE alone and how many of those took 100 ms or more (the
// server's wait for ended sessions), the command's CPU share and peak
// resident memory, and what one psql call costs, as "name: value unit"
// lines (see bench/repeat.h).
//
// Each run also measures the servers' CPU time (every process of the
// fourteen servers, read from /proc before and after), and the bench
// prints each run's wall time over its floor: that CPU time spread over
// the cores the bench may use. Beside it, what one password login costs
// the client, alone and fourteen at once, since a run's own CPU time is
// mostly its logins.
//
// BENCH_POSTGRES_CASES ("seeded", "scale" or both, comma-separated; both
// when unset) chooses the cases. The data directories live under TMPDIR
// (/dev/shm keeps them in RAM); BENCH_POSTGRES_DURABLE=1 turns fsync on.
//
// Then the scale case: the first instance with 500, 1000 and 2000 leftover
// databases and as many roles (BENCH_POSTGRES_SCALE_SIZES, a comma-separated
// list, for others), the other thirteen clean, reset by the command one by
// one, by the command with --jobs 4, and by one psql session per instance
// running the same statements (reset_in_one_psql.sh), in turns, kScaleRuns
// times.

#include <fcntl.h>
#include <libpq-fe.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ranges>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/repeat.h"
#include "testsupport/instances.h"
#include "testsupport/pg_cluster.h"

namespace {

using testsupport::PgCluster;
using testsupport::PgSession;

constexpr int kRuns = 9;  // pairs of each contender with the command
constexpr int kScaleRuns = 7;
constexpr int kSeedConnections = 4;  // the scale case's leftovers are created on as many at once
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

// Whether BENCH_POSTGRES_DURABLE=1 asks for servers that write as a
// server of an ordinary install does: each commit and each forced
// checkpoint waits until the disk has the data.
bool durable() {
  const char* given = std::getenv("BENCH_POSTGRES_DURABLE");
  return given != nullptr && std::string_view(given) == "1";
}

Instance start(const std::string& label) {
  testsupport::PgClusterOptions options;
  options.settings = {"log_min_duration_statement = 0"};
  if (durable()) {
    options.settings.insert(options.settings.end(), {"fsync = on", "synchronous_commit = on", "full_page_writes = on"});
  }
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
  double cpuSeconds = 0;        // the command's own, its children's included
  double serverCpuSeconds = 0;  // the servers' processes, all fourteen
  long maxRssKb = 0;
  double serverSeconds = 0;  // every statement, as the servers logged them
  double dropSeconds = 0;    // DROP DATABASE alone
  double slowDrops = 0;      // DROP DATABASE statements of 100 ms or more
};

// The CPU time process pid has had, in seconds, precise to the
// nanosecond: the first field of its schedstat.
double ownCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

// The CPU time the servers have had so far, in seconds: each postmaster's
// own, that of the children it has reaped (which the kernel adds up for
// it, shown in clock ticks), and that of each child still running.
double serverCpuSeconds(const std::vector<Instance>& instances) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<pid_t> postmasters;
  for (const Instance& i : instances) postmasters.push_back(i.cluster->ServerPid());
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces: state,
    // ppid, then from utime (the 14th field) on utime, stime, cutime, cstime.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 15) continue;
    const pid_t pid = std::stoi(name);
    const pid_t parent = std::stoi(f[1]);
    if (std::ranges::find(postmasters, pid) != postmasters.end()) {
      total += ownCpuSeconds(pid) + (std::stod(f[13]) + std::stod(f[14])) / tick;
    } else if (std::ranges::find(postmasters, parent) != postmasters.end()) {
      total += ownCpuSeconds(pid);
    }
  }
  return total;
}

// Lets the servers reap the sessions that just ended, whose CPU time
// counts only then.
void letSessionsEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// How many cores this process may run on: the floor of a run is the
// servers' CPU time spread over them.
int coresAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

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
  m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

void printSpread(const std::string& figure, const std::vector<double>& v, const char* unit, int decimals = 3) {
  bench::PrintSpread(figure, bench::SpreadOf(v), unit, decimals);
}

std::vector<double> figures(const Contender& c, double Measured::*field) {
  std::vector<double> out;
  for (const Measured& m : c.runs) out.push_back(m.*field);
  return out;
}

// The wall time of `command` over that of `anchor`, pair by pair, as the
// figure prefix + "wall command/anchor".
void printRatio(const std::string& prefix, const Contender& command, const Contender& anchor) {
  bench::PrintRatio(prefix + "wall " + command.name + "/" + anchor.name,
                    bench::SpreadOf(bench::PairRatios(figures(command, &Measured::wallSeconds),
                                                      figures(anchor, &Measured::wallSeconds))),
                    3);
}

// Each run's wall time over its floor: the servers' CPU time of that run
// spread over the cores the bench runs on, as if nothing else took a core.
void printFloorRatio(const std::string& prefix, const Contender& c) {
  static const int cores = coresAllowed();
  std::vector<double> ratios;
  for (const Measured& m : c.runs) ratios.push_back(m.wallSeconds * cores / m.serverCpuSeconds);
  bench::PrintRatio(prefix + c.name + " wall/floor (servers' CPU over " + std::to_string(cores) + " cores)",
                    bench::SpreadOf(ratios), 3);
}

// Whether path is a program of machine code, not a script.
bool isElf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in && std::string_view(magic, 4) == "\x7f" "ELF";
}

// The psql client binary of the newest installed PostgreSQL client.
std::string clientPsql() {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    std::filesystem::path psql = entry.path() / "bin" / "psql";
    if (access(psql.c_str(), X_OK) == 0 && isElf(psql)) found.push_back(psql);
  }
  if (found.empty()) throw std::runtime_error("no psql client binary in /usr/lib/postgresql/*/bin");
  std::ranges::sort(found, {}, [](const std::filesystem::path& p) { return std::stoi(p.parent_path().parent_path().filename()); });
  return found.back().string();
}

// What one psql call costs (start, connect, SELECT 1, exit), through the
// given program, measured `runs` times.
std::vector<double> psqlCall(const std::string& psql, const std::string& host, const std::string& port, int runs) {
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    seconds.push_back(measure({psql, "-X", "-q", "-A", "-t", "-h", host, "-p", port, "-U", "testuser", "-d", "postgres",
                               "-c", "SELECT 1"},
                              {std::string("PGPASSWORD=") + kPassword})
                          .wallSeconds);
  }
  return seconds;
}

// The CPU time one password login costs the client, in milliseconds:
// `threads` threads log in to the server of dsn at the same moment, each
// `each` times one after another, and each thread's CPU time is added up.
double loginCpuMs(const std::string& dsn, int threads, int each) {
  std::vector<double> seconds(threads);
  std::vector<std::string> errors(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int k = 0; k < each; ++k) {
        testsupport::PgConnPtr conn(PQconnectdb(dsn.c_str()));
        if (PQstatus(conn.get()) != CONNECTION_OK) errors[t] = "a login failed";
      }
      timespec cpu{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      seconds[t] = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    });
  }
  for (auto& w : workers) w.join();
  for (const std::string& e : errors) {
    if (!e.empty()) throw std::runtime_error(e);
  }
  double total = 0;
  for (double s : seconds) total += s;
  return 1000 * total / (threads * each);
}

// What the logins of a run cost the client: libpq's password hashing goes
// through OpenSSL, whose process-wide locks make logins of several threads
// at once dearer each than the same logins one after another.
void printLoginCost(const PgCluster& c) {
  const std::string dsn = c.Dsn("postgres", "testuser", kPassword);
  std::vector<double> alone, atOnce;
  for (int run = 0; run < kRuns; ++run) {
    alone.push_back(loginCpuMs(dsn, 1, 14));
    atOnce.push_back(loginCpuMs(dsn, 14, 1));
  }
  printSpread("postgres one login's CPU, 14 one after another", alone, "ms");
  printSpread("postgres one login's CPU, 14 threads at once", atOnce, "ms");
  bench::PrintRatio("postgres login CPU 14 at once/one after another",
                    bench::SpreadOf(bench::PairRatios(atOnce, alone)));
}

// A postgres_reset_worker on the instances, one by one or with --jobs
// jobs: named name, or name-jobs-N.
Contender worker(const std::string& name, const std::string& program, const std::string& host,
                 const std::vector<std::string>& ports, std::optional<std::string> jobs = std::nullopt) {
  Contender c{name, {program}, {std::string("TEST_POSTGRES_PASSWORD=") + kPassword}, {}};
  if (jobs) {
    c.name += "-jobs-" + *jobs;
    c.argv.insert(c.argv.end(), {"--jobs", *jobs});
  }
  c.argv.push_back(host);
  c.argv.insert(c.argv.end(), ports.begin(), ports.end());
  return c;
}

// A psql script on the instances.
Contender psqlScript(const std::string& name, const std::string& script, const std::string& host,
                     const std::vector<std::string>& ports, const std::string& psql) {
  Contender c{name, {"/bin/bash", script, host}, {std::string("PGPASSWORD=") + kPassword, "PSQL=" + psql}, {}};
  c.argv.insert(c.argv.end(), ports.begin(), ports.end());
  return c;
}

std::vector<Contender> contenders(const std::string& host, const std::vector<std::string>& ports, const std::string& psql) {
  using testsupport::kAllAtOnce;
  std::vector<Contender> out = {worker("command", BENCH_WORKER, host, ports),
                                worker("command", BENCH_WORKER, host, ports, kAllAtOnce),
                                worker("command", BENCH_WORKER, host, ports, "4")};
  if (const char* baseline = std::getenv("BENCH_POSTGRES_BASELINE_WORKER"); baseline != nullptr && *baseline) {
    out.push_back(worker("baseline", baseline, host, ports));
    out.push_back(worker("baseline", baseline, host, ports, kAllAtOnce));
  }
  out.push_back(psqlScript("psql-script", BENCH_PSQL_SCRIPT, host, ports, psql));
  return out;
}

// Runs each contender once per round, in alternating order, before each
// run calling seedRun and after it checking every instance clean.
template <class SeedRun>
void runInTurns(std::vector<Contender>& all, std::vector<Instance>& instances, int rounds, SeedRun seedRun) {
  for (int run = 0; run < rounds; ++run) {
    for (size_t k = 0; k < all.size(); ++k) {
      // Alternate the order, so neither side always runs on warmer servers.
      Contender& c = all[run % 2 ? all.size() - 1 - k : k];
      seedRun();
      auto ends = logEnds(instances);
      letSessionsEnd();
      double serverCpu = serverCpuSeconds(instances);
      c.runs.push_back(measure(c.argv, c.env));
      letSessionsEnd();
      c.runs.back().serverCpuSeconds = serverCpuSeconds(instances) - serverCpu;
      addServerTime(instances, ends, c.runs.back());
      checkClean(instances, c.name);
    }
  }
}

// The cases BENCH_POSTGRES_CASES names, a comma-separated list of
// "seeded" and "scale" (both when unset); throws for any other name.
std::vector<std::string> chosenCases() {
  const char* given = std::getenv("BENCH_POSTGRES_CASES");
  if (given == nullptr || *given == '\0') return {"seeded", "scale"};
  std::vector<std::string> cases;
  for (auto name : std::views::split(std::string_view(given), ',')) {
    cases.emplace_back(name.begin(), name.end());
    if (cases.back() != "seeded" && cases.back() != "scale") {
      throw std::runtime_error("BENCH_POSTGRES_CASES names an unknown case \"" + cases.back() + "\"");
    }
  }
  return cases;
}

std::vector<int> scaleSizes() {
  std::vector<int> sizes;
  const char* given = std::getenv("BENCH_POSTGRES_SCALE_SIZES");
  std::string list = given != nullptr && *given ? given : "500,1000,2000";
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    sizes.push_back(std::stoi(list.substr(at, end - at)));
    at = end + 1;
  }
  return sizes;
}

// n leftover databases and n roles on c, the databases on a few
// connections at once; the first failure is thrown here.
void seedLeftovers(const PgCluster& c, int n) {
  std::vector<std::string> errors(kSeedConnections);
  std::vector<std::thread> workers;
  for (int w = 0; w < kSeedConnections; ++w) {
    workers.emplace_back([&, w] {
      try {
        for (int k = w; k < n; k += kSeedConnections) c.Exec("CREATE DATABASE leftover_" + std::to_string(k));
      } catch (const std::exception& e) {
        errors[w] = e.what();
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const std::string& e : errors) {
    if (!e.empty()) throw std::runtime_error("seeding leftovers: " + e);
  }
  std::string roles;
  for (int k = 0; k < n; ++k) roles += "CREATE ROLE leftover_role_" + std::to_string(k) + ";";
  c.Exec(roles);
}

void runScaleCase(std::vector<Instance>& instances, const std::string& host, const std::vector<std::string>& ports,
                  const std::string& psql) {
  for (int n : scaleSizes()) {
    std::vector<Contender> all = {worker("command", BENCH_WORKER, host, ports),
                                  worker("command", BENCH_WORKER, host, ports, "4"),
                                  psqlScript("psql-session", BENCH_PSQL_SESSION_SCRIPT, host, ports, psql)};
    runInTurns(all, instances, kScaleRuns, [&] { seedLeftovers(*instances.front().cluster, n); });
    const std::string scale = "postgres scale " + std::to_string(n) + " leftovers ";
    for (const Contender& c : all) {
      printSpread(scale + c.name + " wall", figures(c, &Measured::wallSeconds), "s");
      printSpread(scale + c.name + " server DROP DATABASE time", figures(c, &Measured::dropSeconds), "s");
      printSpread(scale + c.name + " servers' CPU", figures(c, &Measured::serverCpuSeconds), "s");
      printSpread(scale + c.name + " own CPU", figures(c, &Measured::cpuSeconds), "s");
      printFloorRatio(scale, c);
    }
    printRatio(scale, all[1], all[0]);
    printRatio(scale, all[0], all[2]);
    printRatio(scale, all[1], all[2]);
    std::fflush(stdout);  // a size's figures as soon as they are known
  }
}

// The seeded case: every instance as scripts/testenv leaves it.
void runSeededCase(std::vector<Instance>& instances, const std::string& host, const std::vector<std::string>& ports,
                   const std::string& psql, int fromBuilds) {
  const std::string kSeeded = "postgres reset " + std::to_string(testsupport::kInstanceCount) + " instances ";
  std::vector<Contender> all = contenders(host, ports, psql);
  runInTurns(all, instances, kRuns, [&] { seedAll(instances); });
  std::printf("postgres reset runs of each: %d count\n", kRuns);
  std::printf("postgres reset servers from the cached builds: %d count\n", fromBuilds);
  for (const Contender& c : all) {
    printSpread(kSeeded + c.name + " wall", figures(c, &Measured::wallSeconds), "s");
    printSpread("postgres reset " + c.name + " server statement time", figures(c, &Measured::serverSeconds), "s");
    printSpread("postgres reset " + c.name + " server DROP DATABASE time", figures(c, &Measured::dropSeconds), "s");
    printSpread("postgres reset " + c.name + " DROP DATABASE of 100 ms or more", figures(c, &Measured::slowDrops),
                "count");
    printSpread("postgres reset " + c.name + " servers' CPU", figures(c, &Measured::serverCpuSeconds), "s");
    printSpread("postgres reset " + c.name + " own CPU", figures(c, &Measured::cpuSeconds), "s");
    printFloorRatio(kSeeded, c);
  }
  // The parallel run against the one-by-one run and the earlier parallel
  // run; the command against the rest.
  for (size_t k = 1; k < all.size(); ++k) {
    if (all[k].name.starts_with("command-")) {
      printRatio(kSeeded, all[k], all.front());
    } else if (all[k].name == "baseline-jobs-" + testsupport::kAllAtOnce) {
      printRatio(kSeeded, all[1], all[k]);
    } else {
      printRatio(kSeeded, all.front(), all[k]);
    }
  }
  printSpread("postgres one psql call, the anchor's binary", psqlCall(psql, host, ports.front(), kRuns), "s", 4);
  // Beside it, what the same call costs through Debian's wrapper on PATH.
  if (std::filesystem::exists("/usr/bin/psql") && !isElf("/usr/bin/psql")) {
    printSpread("postgres one psql call, /usr/bin/psql (a wrapper script)",
                psqlCall("/usr/bin/psql", host, ports.front(), kRuns), "s", 4);
  }
  const Contender& command = all.front();
  std::vector<double> share, rss;
  for (const Measured& m : command.runs) {
    share.push_back(100.0 * m.cpuSeconds / m.wallSeconds);
    rss.push_back(static_cast<double>(m.maxRssKb) / 1024.0);
  }
  printSpread("postgres reset command cpu share of wall", share, "%");
  printSpread("postgres reset command peak rss", rss, "MB");
  printLoginCost(*instances.front().cluster);
  std::fflush(stdout);
}

}  // namespace

int main() {
  try {
    const std::vector<std::string> cases = chosenCases();  // before any server starts
    auto chosen = [&](const char* name) { return std::ranges::find(cases, name) != cases.end(); };
    std::vector<Instance> instances;
    std::vector<std::string> ports;
    int fromBuilds = 0;
    for (const auto& label : testsupport::kTestInstances) {
      instances.push_back(start(label.label));
      ports.push_back(instances.back().cluster->PortText());
      fromBuilds += instances.back().fromBuild;
    }
    const std::string host = instances.front().cluster->Host();
    const std::string psql = clientPsql();
    std::fprintf(stderr, "bench_postgres: the anchor calls %s\n", psql.c_str());
    std::fprintf(stderr, "bench_postgres: data directories under %s, %s\n",
                 std::filesystem::temp_directory_path().c_str(),
                 durable() ? "written durably (fsync on)" : "with fsync off");
    if (chosen("seeded")) runSeededCase(instances, host, ports, psql, fromBuilds);
    if (chosen("scale")) runScaleCase(instances, host, ports, psql);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_postgres: %s\n", e.what());
    return 1;
  }
}
