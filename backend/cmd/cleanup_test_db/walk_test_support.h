#pragma once

// Shared by the walk tests: settings naming the table's ports, a scripted
// step that logs one line per instance and keeps every call, a meeting of
// steps that must run at once, and a log whose lines can be waited for.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cleanup_test_db/walk.h"
#include "cmd/cleanup_test_db/stage_test_support.h"
#include "internal/config/instances.h"
#include "internal/platform/slog/text_handler.h"
#include "testsupport/instances.h"
#include "testsupport/meeting.h"

namespace cleanup::testing {

using config::kTestInstances;
using testsupport::kInstanceCount;
using testsupport::kLastInstance;
// --jobs with every instance at once.
inline constexpr int kAllJobs = static_cast<int>(kInstanceCount);

// How long a test waits for what must happen, so that a walk that never
// lets it happen fails the test instead of hanging it.
inline constexpr std::chrono::seconds kBound{30};

// The port of the instance at place i unless a test names another: 5400 +
// its place (5400 for "logical-12").
inline std::string defaultPort(size_t i) { return std::to_string(5400 + i); }

// The settings with the instance at place i on ports[i] (empty: no port),
// on the host "db.test".
inline config::EnvVariables settingsWithPorts(const std::vector<std::string>& ports) {
  config::EnvVariables env;
  env.TestLocalhost = "db.test";
  for (size_t i = 0; i < kTestInstances.size(); ++i) env.*kTestInstances[i].portField = ports[i];
  return env;
}

// Every instance on its default port.
inline std::vector<std::string> defaultPorts() {
  std::vector<std::string> ports;
  for (size_t i = 0; i < kTestInstances.size(); ++i) ports.push_back(defaultPort(i));
  return ports;
}

inline size_t placeOf(std::string_view label) {
  size_t i = 0;
  while (i < kTestInstances.size() && kTestInstances[i].label != label) ++i;
  return i;
}

// The line the scripted step writes for the instance at place i on port.
inline std::string visitLine(size_t i, const std::string& port) {
  return "level=INFO msg=visited pg_label=" + std::string(kTestInstances[i].label) + " port=" + port;
}

// The walk's WARN for the instance at place i on port of db.test, failed
// with cause.
inline std::string failedLine(size_t i, const std::string& port, const std::string& cause) {
  const std::string label(kTestInstances[i].label);
  return "level=WARN msg=\"test PG container reset failed\" pg_label=" + label + " port=" + port + " error=\"PG " +
         label + " on db.test:" + port + ": " + cause + "\"";
}

inline std::string outcome(const Result<>& r) { return r ? "" : r.error().Text(); }

// The server a port names: its text without leading zeros ("06000" and
// "6000" are one), as every test port is decimal digits.
inline std::string serverOf(std::string_view port) {
  const size_t digit = port.find_first_not_of('0');
  return std::string(digit == std::string_view::npos ? port : port.substr(digit));
}

// What the scripted step does at a place once its line is logged; its
// result is the step's.
using Script = std::function<Result<>(size_t place)>;

// A step that logs one line per instance, then fails those in failing with
// "refused", or does what its script says. It keeps every call, and the
// calls of each server (serverOf its port).
class ScriptedStep {
 public:
  explicit ScriptedStep(std::set<std::string_view> failing, Script script = {})
      : failing_(std::move(failing)), script_(std::move(script)) {}

  InstanceStep Step() {
    return [this](const Logger& log, std::string_view host, std::string_view label, std::string_view port,
                  ConnectionBudget&) -> Result<> {
      const size_t place = placeOf(label);
      begin(place, std::string(label) + " " + std::string(host) + " " + std::string(port), serverOf(port));
      log.Info("visited", {{"pg_label", label}, {"port", port}});
      Result<> r = script_ ? script_(place) : failing_.contains(label) ? Result<>(platform::Fail("refused")) : Result<>();
      end(serverOf(port));
      return r;
    };
  }
  // "label host port" of every call, in call order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The places called on each server, in call order.
  std::map<std::string, std::vector<size_t>> PlacesByServer() const {
    std::lock_guard lock(mu_);
    return placesByServer_;
  }
  // The servers whose calls ran on more than one thread, or two at once.
  std::set<std::string> SharedServers() const {
    std::lock_guard lock(mu_);
    return shared_;
  }

 private:
  void begin(size_t place, std::string call, const std::string& server) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    placesByServer_[server].push_back(place);
    auto [at, first] = threadOfServer_.try_emplace(server, std::this_thread::get_id());
    if (!first && at->second != std::this_thread::get_id()) shared_.insert(server);
    if (inFlight_[server]++ > 0) shared_.insert(server);
  }
  void end(const std::string& server) {
    std::lock_guard lock(mu_);
    --inFlight_[server];
  }

  std::set<std::string_view> failing_;
  Script script_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::vector<size_t>> placesByServer_;
  std::map<std::string, std::thread::id> threadOfServer_;
  std::map<std::string, int> inFlight_;
  std::set<std::string> shared_;
};

// Steps that must be running at the same moment.
class Meeting : public testsupport::Meeting {
 public:
  explicit Meeting(size_t count) : testsupport::Meeting(count, kBound) {}
};

// A MemorySink whose number of lines can be waited for.
class WatchedSink : public MemorySink {
 public:
  platform::Result<> WriteLine(std::string_view line) override {
    platform::Result<> r = MemorySink::WriteLine(line);
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    written_.notify_all();
    return r;
  }
  // False when fewer than n lines were written within kBound.
  bool WaitForLines(size_t n) {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, kBound, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable written_;
  size_t count_ = 0;
};

struct WatchedLog {
  std::shared_ptr<WatchedSink> sink = std::make_shared<WatchedSink>();
  platform::slog::Logger log{platform::slog::NewTextHandler(sink, {})};
};

}  // namespace cleanup::testing
