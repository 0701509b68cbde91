// The walk over the test instances, one after another or, with
// jobs > 1, several servers at once with their lines written in table order.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "cmd/cleanup_test_db/walk.h"
#include "internal/config/instances.h"
#include "internal/platform/net/port.h"
#include "internal/util/logger/held_log.h"

namespace cleanup {

using logger::HeldLines;

std::vector<Container> testContainers(const config::EnvVariables& env) {
  std::vector<Container> containers;
  for (const config::TestInstance& instance : config::kTestInstances) {
    containers.push_back({instance.label, env.*instance.portField});
  }
  return containers;
}

namespace {

using platform::Error;
using platform::Fail;

// A signal cannot wake a thread waiting on a condition variable: the
// writing thread of a parallel walk looks for an interrupt this often, so
// that the lines of the instances already done are out before a second
// signal ends the process.
constexpr std::chrono::milliseconds kInterruptPoll{20};

Error instanceError(const Container& c, const std::string& host, Error cause) {
  return instanceFailure(c.label, host, c.port, std::move(cause));
}

// step on one instance, with an exception it throws as its failure: a
// worker thread must never end the process by letting one escape. With
// held, the instance's lines are kept there; making that logger may throw
// too.
std::optional<Error> visitInstance(const InstanceStep& step, const Logger& log, HeldLines* held,
                                   const std::string& host, const Container& c, ConnectionBudget& connections) {
  try {
    Result<> r = step(held != nullptr ? held->Hold(log) : log, host, c.label, c.port, connections);
    if (!r) return r.error();
    return std::nullopt;
  } catch (...) {
    return currentExceptionError();
  }
}

Result<> walkOneByOne(const Logger& log, const std::string& host, const std::vector<Container>& todo,
                      const InstanceStep& step, WalkMode mode, const InterruptSource& interruptSignal) {
  std::optional<Error> first;
  ConnectionBudget connections(1);
  (void)connections.TryTake();  // this thread's
  for (const Container& c : todo) {
    if (interruptSignal() != 0) return Fail(first.value_or(platform::process::InterruptedError()));
    std::optional<Error> failure = visitInstance(step, log, nullptr, host, c, connections);
    if (failure && !first) first = instanceError(c, host, std::move(*failure));
    if (first && mode == WalkMode::StopAtFirstFailure) break;
  }
  if (first) return Fail(std::move(*first));
  return {};
}

// The instances of todo that reach one server, by place in todo, in table
// order; the servers in the order of their first instance. One server is
// one port number, however it is written ("5432", "05432"): the host is
// the same for all. A port the rule refuses reaches no server, so its
// instance is visited on its own.
std::vector<std::vector<size_t>> serversOf(const std::vector<Container>& todo) {
  std::vector<std::vector<size_t>> servers;
  std::map<uint16_t, size_t> byNumber;
  for (size_t i = 0; i < todo.size(); ++i) {
    Result<uint16_t> number = platform::net::PortNumber(todo[i].port);
    if (!number) {
      servers.push_back({i});
      continue;
    }
    auto [at, added] = byNumber.try_emplace(*number, servers.size());
    if (added) servers.emplace_back();
    servers[at->second].push_back(i);
  }
  return servers;
}

enum class VisitState { Waiting, Running, Done, Written };

// One instance of a parallel walk: its lines, held until they may be
// written, and its outcome once it is done.
struct Visit {
  HeldLines lines;
  VisitState state = VisitState::Waiting;
  std::optional<Error> failure;
};

// Hands out the servers in the order of their first instance to up to
// jobs threads, each visiting the instances of its server one after
// another on connections of its own, and writes the held lines on the
// calling thread in table order. Stops handing out after a failure
// (StopAtFirstFailure) or an interrupt.
class ParallelWalk {
 public:
  ParallelWalk(const Logger& log, const std::string& host, const InstanceStep& step,
               const std::vector<Container>& todo, WalkMode mode, const InterruptSource& interruptSignal, int jobs)
      : log_(log), host_(host), step_(step), todo_(todo), mode_(mode), interruptSignal_(interruptSignal),
        jobs_(jobs), servers_(serversOf(todo)), visits_(todo.size()), connections_(jobs) {}

  Result<> Run() {
    {
      std::vector<std::jthread> workers = startWorkers();
      if (workers.empty()) {
        // No thread to be had: this one visits them all.
        (void)connections_.TryTake();
        workOnItsConnection();
      }
      writeAsTheyAllow();
    }
    return outcome();
  }

 private:
  std::vector<std::jthread> startWorkers() {
    std::vector<std::jthread> workers;
    const size_t wanted = std::min(static_cast<size_t>(jobs_), servers_.size());
    // Every thread's connection is taken before the first starts, so that
    // no step borrows one a later thread needs.
    for (size_t k = 0; k < wanted; ++k) (void)connections_.TryTake();
    try {
      workers.reserve(wanted);
      while (workers.size() < wanted) workers.emplace_back([this] { workOnItsConnection(); });
    } catch (const std::exception&) {
      // Fewer threads than asked for (none, even) still visit every server.
    }
    for (size_t k = workers.size(); k < wanted; ++k) connections_.GiveBack();
    return workers;
  }

  // Visits servers while there are any to take, then gives back the
  // connection this thread held, for the steps still running.
  void workOnItsConnection() {
    work();
    connections_.GiveBack();
  }

  void work() {
    for (const std::vector<size_t>* server = takeServer(); server != nullptr; server = takeServer()) {
      for (size_t i : *server) {
        // Refused: this instance and the server's later ones come after a
        // failure; other servers may still hold instances before it.
        if (!start(i)) break;
        finish(i, visitInstance(step_, log_, &visits_[i].lines, host_, todo_[i], connections_));
      }
    }
  }

  const std::vector<size_t>* takeServer() {
    std::lock_guard lock(mu_);
    // Servers come in the order of their first instance: once one starts
    // at or after stopAt_, so do all the rest.
    if (nextServer_ == servers_.size() || servers_[nextServer_].front() >= stopAt_) return nullptr;
    return &servers_[nextServer_++];
  }

  // Whether instance i may start; it is then running. Every instance
  // before the first failure in table order still starts, as one by one.
  bool start(size_t i) {
    {
      std::lock_guard lock(mu_);
      if (interruptSignal_() != 0) stopAt_ = 0;
      if (i < stopAt_) {
        visits_[i].state = VisitState::Running;
        return true;
      }
    }
    changed_.notify_all();
    return false;
  }

  void finish(size_t i, std::optional<Error> failure) {
    {
      std::lock_guard lock(mu_);
      if (failure && mode_ == WalkMode::StopAtFirstFailure) stopAt_ = std::min(stopAt_, i);
      visits_[i].failure = std::move(failure);
      visits_[i].state = VisitState::Done;
    }
    changed_.notify_all();
  }

  // Writes the lines of each instance once it is done and every instance
  // before it in the table is written or will never start; after an
  // interrupt, those of every instance done, in table order, as soon as
  // it is done. Returns once no instance runs and none will start.
  void writeAsTheyAllow() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!interrupted_ && interruptSignal_() != 0) {
        interrupted_ = true;
        stopAt_ = 0;
      }
      const std::vector<size_t> ready = takeWritable();
      if (ready.empty() && settled()) return;
      if (ready.empty()) {
        changed_.wait_for(lock, kInterruptPoll);
        continue;
      }
      const bool warn = mode_ == WalkMode::StopAtFirstFailure && !interrupted_;
      lock.unlock();
      for (size_t i : ready) write(i, warn);
      lock.lock();
    }
  }

  // Under mu_: the instances whose lines may be written now, in table
  // order, marked written.
  std::vector<size_t> takeWritable() {
    std::vector<size_t> ready;
    auto take = [&](size_t i) {
      ready.push_back(i);
      visits_[i].state = VisitState::Written;
    };
    if (interrupted_) {
      for (size_t i = 0; i < visits_.size(); ++i) {
        if (visits_[i].state == VisitState::Done) take(i);
      }
      return ready;
    }
    for (; nextWritten_ < visits_.size(); ++nextWritten_) {
      const VisitState state = visits_[nextWritten_].state;
      if (state == VisitState::Done) take(nextWritten_);
      if (state == VisitState::Running || (state == VisitState::Waiting && nextWritten_ < stopAt_)) break;
    }
    return ready;
  }

  // Under mu_: whether no instance runs, none is left to write and none
  // will start.
  bool settled() const {
    for (size_t i = 0; i < visits_.size(); ++i) {
      const VisitState state = visits_[i].state;
      if (state != VisitState::Written && !(state == VisitState::Waiting && i >= stopAt_)) return false;
    }
    return true;
  }

  // The first failure in table order is the walk's error, which the caller
  // reports; each later one gets a line of its own, after its lines.
  void write(size_t i, bool warnIfFailed) {
    Visit& v = visits_[i];
    v.lines.Release();
    if (!v.failure) return;
    if (warnIfFailed && failureWritten_) {
      log_.With({{"pg_label", todo_[i].label}, {"port", todo_[i].port}})
          .Warn("test PG container reset failed", {{"error", instanceError(todo_[i], host_, *v.failure)}});
    }
    failureWritten_ = true;
  }

  // Called once every worker is joined.
  Result<> outcome() const {
    for (size_t i = 0; i < visits_.size(); ++i) {
      if (visits_[i].failure) return Fail(instanceError(todo_[i], host_, *visits_[i].failure));
    }
    const bool skipped = std::ranges::any_of(visits_, [](const Visit& v) { return v.state != VisitState::Written; });
    if (skipped) return Fail(platform::process::InterruptedError());
    return {};
  }

  const Logger& log_;
  const std::string& host_;
  const InstanceStep& step_;
  const std::vector<Container>& todo_;
  const WalkMode mode_;
  const InterruptSource& interruptSignal_;
  const int jobs_;
  const std::vector<std::vector<size_t>> servers_;
  std::deque<Visit> visits_;  // in place: HeldLines cannot move
  ConnectionBudget connections_;
  std::mutex mu_;
  std::condition_variable changed_;  // an instance is done, or no more start
  size_t nextServer_ = 0;            // the next server to hand out
  size_t stopAt_ = SIZE_MAX;         // start no instance from this place on
  bool interrupted_ = false;         // the writing thread saw the interrupt
  size_t nextWritten_ = 0;           // every instance before it is written or will never start
  bool failureWritten_ = false;      // of the writing thread only
};

}  // namespace

bool ConnectionBudget::TryTake() {
  std::lock_guard lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void ConnectionBudget::GiveBack() {
  std::lock_guard lock(mu_);
  ++free_;
}

Error instanceFailure(std::string_view label, std::string_view host, std::string_view port, Error cause) {
  return Error::Wrap("PG " + std::string(label) + " on " + std::string(host) + ":" + std::string(port),
                     std::move(cause));
}

Result<> walkTestPostgresContainers(const Logger& log, const config::EnvVariables& env, int jobs,
                                    const InstanceStep& step, WalkMode mode, const InterruptSource& interruptSignal) {
  std::vector<Container> todo;
  for (Container& c : testContainers(env)) {
    if (!c.port.empty()) todo.push_back(std::move(c));
  }
  if (jobs <= 1) return walkOneByOne(log, env.TestLocalhost, todo, step, mode, interruptSignal);
  // An exception of the walk's own (a step's is its instance's failure)
  // reaches the caller once the workers are joined.
  return ParallelWalk(log, env.TestLocalhost, step, todo, mode, interruptSignal, jobs).Run();
}

}  // namespace cleanup
