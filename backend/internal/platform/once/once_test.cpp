#include "internal/platform/once/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr int kCallers = 8;

// Every caller that arrives while the first call's body still runs must
// wait for it: none may return before the body has finished, and the body
// runs once. The body holds on until every caller has started its call.
TEST(Once, ConcurrentFirstCallsWaitForTheFirst) {
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::latch started(kCallers);
  OnceValue<std::string> value([&]() -> Result<std::string> {
    ++runs;
    started.wait();
    for (int i = 0; i < 10000; ++i) std::this_thread::yield();  // widens the window for late arrivals
    finished = true;
    return std::string("built");
  });
  std::vector<std::string> seen(kCallers);
  std::vector<int> finishedSeen(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      started.count_down();
      const Result<std::string>& r = value.Get();
      finishedSeen[i] = finished.load();
      seen[i] = r ? *r : "error: " + r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seen, std::vector<std::string>(kCallers, "built"));
  EXPECT_EQ(finishedSeen, std::vector<int>(kCallers, 1));
}

TEST(Once, ValueIsReturnedAgainWithoutRerunning) {
  int runs = 0;
  OnceValue<std::string> value([&]() -> Result<std::string> { return "path-" + std::to_string(++runs); });
  const auto& first = value.Get();
  const auto& second = value.Get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "path-1");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(runs, 1);
}

struct NotAnException {};

// A failing body is run once; that call and every later one report the
// same failure, whether the body returned an error or threw.
TEST(Once, FailureIsRememberedNotRetried) {
  const struct {
    std::string name;
    std::function<Result<>()> fail;
    std::string want;
  } cases[] = {
      {"returned error", [] { return Result<>(Fail(Error::Wrap("load", Error("missing")))); }, "load: missing"},
      {"thrown exception", []() -> Result<> { throw std::runtime_error("boom"); }, "boom"},
      {"thrown non-exception", []() -> Result<> { throw NotAnException{}; }, "initialiser failed"},
  };
  for (const auto& c : cases) {
    int runs = 0;
    Once once([&]() -> Result<> {
      ++runs;
      return c.fail();
    });
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto r = once.Run();
      got.push_back(r ? "ok" : r.error().Text());
    }
    EXPECT_EQ(got, std::vector<std::string>(3, c.want)) << c.name;
    EXPECT_EQ(runs, 1) << c.name;
  }
}

// Concurrent callers of a failing body all see the one failure.
TEST(Once, ConcurrentCallersShareTheFailure) {
  std::atomic<int> runs{0};
  std::latch started(kCallers);
  Once once([&]() -> Result<> {
    ++runs;
    started.wait();
    return Fail("cannot build");
  });
  std::vector<std::string> seen(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      started.count_down();
      auto r = once.Run();
      seen[i] = r ? "ok" : r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seen, std::vector<std::string>(kCallers, "cannot build"));
}

}  // namespace
}  // namespace platform
