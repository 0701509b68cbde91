// The walk over the fourteen test instances, one after another or, with
// jobs > 1, several at once with their lines written in table order.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/cleanup_test_db/driver.h"
#include "cmd/cleanup_test_db/held_log.h"
#include "internal/config/instances.h"

namespace cleanup {

std::vector<Container> testContainers(const config::EnvVariables& env) {
  std::vector<Container> containers;
  for (const config::TestInstance& instance : config::kTestInstances) {
    containers.push_back({instance.label, env.*instance.portField});
  }
  return containers;
}

namespace {

std::unexpected<platform::Error> instanceError(const Container& c, const std::string& host, platform::Error cause) {
  return platform::Wrapf("PG " + std::string(c.label) + " on " + host + ":" + c.port, std::move(cause));
}

// One instance of a parallel walk: its lines, held until the instances
// before it are written, and its outcome once it is done.
struct Visit {
  HeldLines lines;
  std::optional<Result<>> result;
};

// Hands out the instances in table order to up to jobs threads, each on
// its own connection, and stops handing out after the first failure.
class ParallelWalk {
 public:
  ParallelWalk(const Logger& log, const std::string& host, const InstanceStep& step,
               const std::vector<Container>& todo)
      : log_(log), host_(host), step_(step), todo_(todo), visits_(todo.size()) {}

  Result<> Run(int jobs) {
    std::vector<std::jthread> workers;
    for (int k = 0; k < jobs && static_cast<size_t>(k) < todo_.size(); ++k) workers.emplace_back([this] { work(); });
    std::optional<std::unexpected<platform::Error>> failure;
    for (size_t i = 0; i < todo_.size(); ++i) {
      if (!waitFor(i)) break;
      visits_[i].lines.Release();
      if (!*visits_[i].result && !failure) failure = instanceError(todo_[i], host_, visits_[i].result->error());
    }
    if (failure) return *failure;
    return {};
  }

 private:
  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lock(mu_);
        if (stopped_ || next_ == todo_.size()) return;
        i = next_++;
      }
      Result<> r = step_(visits_[i].lines.Hold(log_), host_, todo_[i].label, todo_[i].port);
      {
        std::lock_guard lock(mu_);
        stopped_ = stopped_ || !r;
        visits_[i].result = std::move(r);
      }
      done_.notify_all();
    }
  }

  // Waits until instance i is done; false when it will never start.
  bool waitFor(size_t i) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return visits_[i].result.has_value() || (stopped_ && i >= next_); });
    return visits_[i].result.has_value();
  }

  const Logger& log_;
  const std::string& host_;
  const InstanceStep& step_;
  const std::vector<Container>& todo_;
  std::deque<Visit> visits_;
  std::mutex mu_;
  std::condition_variable done_;
  size_t next_ = 0;  // the next instance to start
  bool stopped_ = false;  // an instance failed: start no other
};

}  // namespace

Result<> walkTestPostgresContainers(const Logger& log, const config::EnvVariables& env, int jobs,
                                    const InstanceStep& step) {
  std::vector<Container> todo;
  for (Container& c : testContainers(env)) {
    if (!c.port.empty()) todo.push_back(std::move(c));
  }
  if (jobs > 1) return ParallelWalk(log, env.TestLocalhost, step, todo).Run(jobs);
  for (const Container& c : todo) {
    if (auto r = step(log, env.TestLocalhost, c.label, c.port); !r) return instanceError(c, env.TestLocalhost, r.error());
  }
  return {};
}

}  // namespace cleanup
