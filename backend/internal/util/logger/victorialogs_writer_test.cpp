/*
 * Drives the VictoriaLogs writer against an HttpSink that records the requests it gets, and checks
 * both the bodies that arrive and the log lines the writer prints about itself. A test sets
 * options on a Harness first, since the writer receives them by value and later changes would not
 * reach it. With the Harness defaults of one worker and a tick of an hour, a send starts from a
 * full batch of 100 entries or from Shutdown, so tests shorten the tick when they want partial
 * batches. Shutdown also makes the request count final when it ends gracefully. TickCounter and
 * TickStepper follow the workers through the onTick hook.
 */
#include "internal/util/logger/victorialogs_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/util/logger/multi_handler.h"
#include "internal/util/logger/writer_test_support.h"
#include "testsupport/http_sink.h"
#include "testsupport/process.h"

namespace logger {
namespace {

namespace slog = platform::slog;
using namespace std::chrono;
using testing::ElementsAre;
using testing::MatchesRegex;
using testsupport::HttpSink;
using testsupport::SinkAnswer;
using writer_test::CapturedLines;
using writer_test::entryLine;
using writer_test::fixedNow;
using writer_test::Harness;
using writer_test::kGraceful;

// The target for a base address without a path. The writer appends it to the address unchanged, so
// a base ending in "/" is expected to give a double slash.
constexpr const char* kTarget = "/insert/jsonline?_stream_fields=level&_msg_field=_msg";

// Counts the ticks that the workers handled.
struct TickCounter {
  // Guards both counts, because the hook runs on the worker threads while the test thread waits.
  std::mutex mu;
  std::condition_variable changed;
  size_t ticks = 0;
  size_t held = 0;
  // The hook keeps a pointer to this counter, so the counter must be declared before the writer
  // and thus outlive its workers.
  std::function<void(size_t)> Hook() {
    return [this](size_t h) {
      std::lock_guard lock(mu);
      ++ticks;
      held += h;
      changed.notify_all();
    };
  }
  // Counts ticks over all workers together, so nine ticks of three workers need not be three each.
  // Returns false after 20 s instead of hanging the test.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return ticks >= n; });
  }
};

// A key given twice keeps its last value.
AttrMap attrs(std::initializer_list<std::pair<std::string, slog::Value>> list) {
  AttrMap m;
  for (const auto& [k, v] : list) m.insert_or_assign(k, slog::OwnedCopy(v));
  return m;
}

// Keeps the order of the requests and of the lines in each. With several workers that is not the
// order of writing, so such tests sort the result before comparing.
std::vector<std::string> bodyLines(const std::vector<testsupport::SinkRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests)
    for (const std::string& l : testsupport::Lines(r.body)) out.push_back(l);
  return out;
}

TEST(VictoriaLogsWriter, SendsRecordsInTheWireFormat) {
  HttpSink sink;
  Harness s;
  auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
  // The same instant as fixedNow at an offset of 3600 s, so 13:05:09 UTC must be shipped as
  // 14:05:09+01:00.
  slog::Time local{fixedNow(), 3600};
  writer->Write("INFO", "Text structured logger initialized", {});
  writer->Write("ERROR", "failed <x> & \"y\"",
                attrs({{"zeta", "last"}, {"error", platform::Error::Wrap("open", platform::Error("gone"))},
                       {"Alpha", int64_t(-1)}, {"_id", uint64_t(7)}}));
  // One attribute for each kind of value. A duration is shipped as a count of nanoseconds, so
  // 1500ms becomes 1500000000, and the error-free kinds keep their JSON type.
  writer->Write("DEBUG", "kinds",
                attrs({{"f", 2.5}, {"tiny", 1e-9}, {"b", true}, {"d", 1500ms}, {"t", local},
                       {"s", "tab\there"}, {"g", slog::Value::Any("k=v")}}));
  writer->Write("WARN+1", "bad \xff utf8 \u2028", attrs({{"k\xfe", "\x01"}}));
  // Attributes bound to a derived logger print on standard output only; a
  // record comes with the time it was logged.
  auto stdoutLines = std::make_shared<CapturedLines>();
  slog::Logger bound(NewMultiHandler(slog::NewTextHandler(stdoutLines, {}), writer));
  slog::Attr own[] = {{"own", 1}};
  // The record takes the resolution of system_clock. The nine expected digits survive the cast
  // only where that clock counts nanoseconds, as in libstdc++.
  auto logged = time_point_cast<system_clock::duration>(fixedNow());
  // Hands the record straight to the handler, so that it carries the chosen time and not the
  // moment of the call.
  ASSERT_TRUE(bound.With({{"bound", "x"}}).GetHandler()->Handle(slog::Record{logged, slog::Level::Info, "derived", own}));
  writer->Shutdown();

  auto requests = sink.Requests();
  // Five entries are short of a batch and no tick is due, so Shutdown sends them together; the
  // single worker keeps them in the order written.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"_time":"2025-03-07T13:05:09.123456789Z","_msg":"Text structured logger initialized","level":"INFO","Attrs":{}})"
            "\n"
            R"({"_time":"2025-03-07T13:05:09.123456789Z","_msg":"failed \u003cx\u003e \u0026 \"y\"","level":"ERROR",)"
            R"("Attrs":{"Alpha":-1,"_id":7,"error":"open: gone","zeta":"last"}})"
            "\n"
            R"({"_time":"2025-03-07T13:05:09.123456789Z","_msg":"kinds","level":"DEBUG","Attrs":{"b":true,"d":1500000000,)"
            R"("f":2.5,"g":"k=v","s":"tab\there","t":"2025-03-07T14:05:09.123456789+01:00","tiny":1e-9}})"
            "\n"
            R"({"_time":"2025-03-07T13:05:09.123456789Z","_msg":"bad \ufffd utf8 \u2028","level":"WARN+1",)"
            R"("Attrs":{"k\ufffd":"\u0001"}})"
            "\n"
            R"({"_time":"2025-03-07T13:05:09.123456789Z","_msg":"derived","level":"INFO","Attrs":{"own":1}})"
            "\n");
  EXPECT_THAT(s.lines->Lines(), ElementsAre(kGraceful));
}

// A user name without a password must send no Authorization header, while a password without a
// user name must send one.
TEST(VictoriaLogsWriter, BuildsTheRequestFromTheSettings) {
  HttpSink sink;
  struct Case {
    std::string suffix, username, password, target, authorization;
  } cases[] = {
      {"", "", "", kTarget, ""},
      {"", "bob", "", kTarget, ""},
      {"", "", "s3cret", kTarget, "Basic OnMzY3JldA=="},
      {"", "bob", "pa:ss", kTarget, "Basic Ym9iOnBhOnNz"},
      {"/", "", "", std::string("/") + kTarget, ""},
      {"/vl", "", "", std::string("/vl") + kTarget, ""},
  };
  // The sink is shared by the cases, so after case i it holds i + 1 requests and requests[i] is
  // the one just sent. The Harness is new each time, so its lines start empty.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Harness s;
    s.options.now = nullptr;  // the real clock
    auto writer = NewVictoriaLogsWriter(sink.URL() + c.suffix, c.username, c.password, s.options);
    writer->Write("INFO", "m", {});
    writer->Shutdown();
    auto requests = sink.Requests();
    ASSERT_EQ(requests.size(), i + 1);
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.headers.at("content-type"), "application/x-ndjson");
    // An absent header is read as the empty string, which is how the table marks the cases that
    // must send none.
    EXPECT_EQ(r.headers.count("authorization") ? r.headers.at("authorization") : "", c.authorization);
    // With the real clock the time can only be matched by shape. The fraction may not end in zero:
    // 0.120 s is written as .12, and a whole second has no fraction. The last dot of the pattern
    // matches the newline after the entry.
    EXPECT_THAT(r.body, MatchesRegex(R"(\{"_time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
                                     R"((\.[0-9]*[1-9])?Z","_msg":"m","level":"INFO","Attrs":\{\}\}.)"));
    auto raw = s.lines->Raw();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_THAT(raw[0], MatchesRegex(R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})"
                                     R"((Z|[+-][0-9]{2}:[0-9]{2}) level=INFO msg="VictoriaLogs writer shutdown gracefully")"));
  }
}

// The threads of this process.
std::set<pid_t> threadIds() {
  // Linux keeps one directory per thread there, named by its id. The set keeps the ids sorted,
  // which set_difference in newThreadsSleep needs.
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(pid_t(std::stoi(entry.path().filename().string())));
  }
  return ids;
}

// Whether thread tid sleeps in a futex wait, as a thread waiting on a
// condition variable does.
bool sleepsOnFutex(pid_t tid) {
  // The first field of that file is the number of the system call the thread is blocked in. The
  // space in the prefix keeps 202, the futex call on x86-64, from matching a longer number. If the
  // thread has ended, nothing is read and the answer is false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string syscall;
  std::getline(in, syscall);
  return syscall.starts_with(std::to_string(SYS_futex) + " ");
}

// Waits until every thread started since before (the writer's worker, and
// those a server may have started meanwhile) sleeps in a futex wait; false
// after 20 s.
bool newThreadsSleep(const std::set<pid_t>& before) {
  const auto deadline = steady_clock::now() + 20s;
  while (steady_clock::now() < deadline) {
    std::vector<pid_t> started;
    std::ranges::set_difference(threadIds(), before, std::back_inserter(started));
    // The check for empty matters: all_of is true for an empty range, so without it the wait could
    // end before the worker has even started.
    if (!started.empty() && std::ranges::all_of(started, sleepsOnFutex)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The hundredth queued entry wakes the idle worker, which sends the hundred
// in one request, with no tick due within the hour and no shutdown.
TEST(VictoriaLogsWriter, TheHundredthEntrySendsAtOnce) {
  HttpSink sink;
  Harness s;
  const std::set<pid_t> before = threadIds();
  auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
  // The worker waits for work before the first entry comes, so only the
  // hundredth entry's own signal can start the send.
  ASSERT_TRUE(newThreadsSleep(before));
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    writer->Write("INFO", "e" + std::to_string(i), {});
    want.push_back(entryLine("e" + std::to_string(i)));
  }
  // Waiting here, before Shutdown, shows that the full batch started the send and not the drain at
  // the end.
  ASSERT_TRUE(sink.WaitForRequests(1));
  EXPECT_EQ(bodyLines(sink.Requests()), want);
  writer->Shutdown();
  // Counted again after Shutdown, to show that no entry was left over or sent twice.
  EXPECT_EQ(sink.Requests().size(), 1u);
}

// Holds the worker in the hook of each tick it handled until the test lets
// it go on, so that it takes nothing from the queue while the test writes.
class TickStepper {
 public:
  // Records what the worker held, then blocks it while more ticks are recorded than released. The
  // first tick makes that 1 against 0, so the worker stops there until Next or Free. The limit of
  // 20 s keeps a failed test from hanging.
  std::function<void(size_t)> Hook() {
    return [this](size_t held) {
      std::unique_lock lock(mu_);
      held_.push_back(held);
      changed_.notify_all();
      changed_.wait_for(lock, 20s, [&] { return free_ || released_ >= held_.size(); });
    };
  }
  // Lets the held worker go on and returns what it held at its next tick.
  std::optional<size_t> Next() {
    // Releases the ticks recorded so far and waits for one more. Called before the first tick, it
    // releases none and waits for tick 1; the next call releases 1 and waits for tick 2. This fits
    // a single worker, since with several the last element could belong to another one. Returns
    // nullopt after 20 s.
    std::unique_lock lock(mu_);
    released_ = held_.size();
    changed_.notify_all();
    const size_t want = released_ + 1;
    if (!changed_.wait_for(lock, 20s, [&] { return held_.size() >= want; })) return std::nullopt;
    return held_.back();
  }
  // Lets the worker run freely from now on.
  void Free() {
    // Later ticks are still recorded but no longer wait. Without this call before the writer
    // stops, the join could sit out the 20 s of a blocked hook.
    std::lock_guard lock(mu_);
    free_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // One element per tick, so its size is the number of ticks so far, which released_ is compared
  // with.
  std::vector<size_t> held_;
  size_t released_ = 0;
  bool free_ = false;
};

// Ninety-nine entries are no batch: they wait for the tick. A hundred go
// out as a batch before it. The worker is held between its ticks while the
// entries are written, so each step is its next visit to the queue.
TEST(VictoriaLogsWriter, NinetyNineEntriesWaitForTheTickAndAHundredDoNot) {
  HttpSink sink;
  Harness s;
  TickStepper stepper;
  // So short that a tick is due almost as soon as the worker is let go.
  s.options.tick = 1ms;
  s.options.onTick = stepper.Hook();
  auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
  // Declared after the writer, so it is destroyed first; a failed ASSERT returns early and would
  // otherwise leave the writer's destructor joining a blocked worker.
  struct Freed {
    TickStepper& stepper;
    ~Freed() { stepper.Free(); }
  } freed{stepper};  // before the writer stops, whichever way the test ends
  // The worker found the queue empty and now stands in the hook, so the 99 entries pile up
  // untouched.
  ASSERT_EQ(stepper.Next(), std::optional<size_t>(0));
  for (int i = 0; i < 99; ++i) writer->Write("INFO", "a" + std::to_string(i), {});
  EXPECT_EQ(stepper.Next(), std::optional<size_t>(99));
  for (int i = 0; i < 100; ++i) writer->Write("INFO", "b" + std::to_string(i), {});
  // The hundred went out when the batch was full, so the tick after it finds nothing held. The 99
  // before them were still held at their tick.
  EXPECT_EQ(stepper.Next(), std::optional<size_t>(0));
  stepper.Free();
  writer->Shutdown();
  auto requests = sink.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(testsupport::Lines(requests[0].body).size(), 99u);
  EXPECT_EQ(testsupport::Lines(requests[1].body).size(), 100u);
}

TEST(VictoriaLogsWriter, TicksSendPartialBatchesAndNeverEmptyOnes) {
  HttpSink sink;
  Harness s;
  TickCounter ticks;
  s.options.workers = 3;
  s.options.tick = 20ms;
  s.options.onTick = ticks.Hook();
  auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
  // Nine ticks pass with nothing written, so a request seen now could only be an empty batch.
  ASSERT_TRUE(ticks.WaitFor(9));
  EXPECT_EQ(sink.Requests().size(), 0u);
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    writer->Write("INFO", "t" + std::to_string(i), {});
    want.push_back(entryLine("t" + std::to_string(i)));
  }
  // Waits for entries and not for requests, because three workers may split the five over several
  // requests.
  ASSERT_TRUE(sink.WaitForEntries(5));
  auto got = bodyLines(sink.Requests());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  writer->Shutdown();
  EXPECT_THAT(s.lines->Lines(), ElementsAre(kGraceful));
}

// Covers the edges of the outcome: 299 still counts as success, and a 400 is retried just like a
// 500. Where four requests are expected from fewer answers, the sink repeats its last answer. The
// reported error is that of the last attempt, so 500 followed by 400 reports the 400.
TEST(VictoriaLogsWriter, RetriesAndReportsTheLastFailureOnce) {
  struct Case {
    std::vector<SinkAnswer> answers;
    size_t requests;
    std::vector<std::string> lines;
  } cases[] = {
      {{{204, ""}}, 1, {kGraceful}},
      {{{200, "fine"}}, 1, {kGraceful}},
      {{{299, ""}}, 1, {kGraceful}},
      {{{400, "bad line"}, {204, ""}}, 2, {kGraceful}},
      {{{500, "boom"}, {503, "busy"}, {202, ""}}, 3, {kGraceful}},
      {{{500, "boom"}},
       4,
       {R"(level=ERROR msg="VictoriaLogs failed to send logs after 4 attempts" error="VictoriaLogs returned status 500: boom" entries_count=100)",
        kGraceful}},
      {{{500, ""}, {400, "unknown field"}},
       4,
       {R"(level=ERROR msg="VictoriaLogs failed to send logs after 4 attempts" error="VictoriaLogs returned status 400: unknown field" entries_count=100)",
        kGraceful}},
  };
  for (const Case& c : cases) {
    HttpSink sink;
    sink.Answer(c.answers);
    Harness s;
    auto writer = NewVictoriaLogsWriter(sink.URL(), "user", "hunter2", s.options);
    // A whole batch goes out at once, without waiting for a tick.
    for (int i = 0; i < 100; ++i) writer->Write("INFO", "r", {});
    ASSERT_TRUE(sink.WaitForRequests(c.requests));
    // More than one line means that a failure is expected. Its line is written after the fourth
    // answer, so seeing the fourth request does not yet mean that the line is there.
    if (c.lines.size() > 1) {
      ASSERT_TRUE(s.lines->WaitFor(1));
    }
    writer->Shutdown();
    EXPECT_EQ(sink.Requests().size(), c.requests) << c.answers[0].status;
    EXPECT_EQ(s.lines->Lines(), c.lines);
    // The password must not show up in any line, including the one that reports the failure.
    for (const std::string& l : s.lines->Raw()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  }
}

// One entry that cannot be encoded costs its whole batch: 99 good entries go down with the odd
// one, hence entries_count=100. These failures come before any answer from a server, yet they take
// the same four attempts and end in one line.
TEST(VictoriaLogsWriter, BatchesThatCannotBeSentAreDroppedWithTheError) {
  HttpSink sink;
  int closedPort = testsupport::FreePort();
  struct Case {
    std::string url;
    AttrMap attrs;
    std::string line;
  } cases[] = {
      {sink.URL(), attrs({{"ratio", std::nan("")}}),
       R"(level=ERROR msg="VictoriaLogs failed to send logs after 4 attempts" error="failed to encode log entry: json: unsupported value: NaN" entries_count=100)"},
      {sink.URL(), attrs({{"ratio", -HUGE_VAL}}),
       R"(level=ERROR msg="VictoriaLogs failed to send logs after 4 attempts" error="failed to encode log entry: json: unsupported value: -Inf" entries_count=100)"},
      {"http://[::1", {},
       R"(level=ERROR msg="VictoriaLogs failed to send logs after 4 attempts" error="failed to create request: Bad IPv6 address" entries_count=100)"},
      {"localhost:9428", {},
       R"(level=ERROR msg="VictoriaLogs failed to send logs after 4 attempts" error="failed to create request: Unsupported URL scheme" entries_count=100)"},
      {"http://127.0.0.1:" + std::to_string(closedPort), {},
       R"(level=ERROR msg="VictoriaLogs failed to send logs after 4 attempts" error="failed to send request: Failed to connect to 127\.0\.0\.1 port [0-9]+ after [0-9]+ ms: Couldn't connect to server" entries_count=100)"},
  };
  for (const Case& c : cases) {
    Harness s;
    auto writer = NewVictoriaLogsWriter(c.url, "", "", s.options);
    for (int i = 0; i < 99; ++i) writer->Write("INFO", "fine", {});
    writer->Write("INFO", "odd", c.attrs);
    ASSERT_TRUE(s.lines->WaitFor(1));
    writer->Shutdown();
    auto lines = s.lines->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex(c.line));
    EXPECT_EQ(lines[1], kGraceful);
  }
  // Neither the encoding failures nor the bad addresses may put anything on the wire, not even the
  // good entries of the batch.
  EXPECT_EQ(sink.Requests().size(), 0u);
}

TEST(VictoriaLogsWriter, AFullQueueDropsEntriesWithAWarning) {
  HttpSink sink;
  sink.Hold();
  Harness s;
  s.options.workers = 3;
  s.options.tick = 10ms;
  // Long enough that the held requests do not time out while the queue is filled; a timeout would
  // lead to a retry and send an entry twice.
  s.options.requestTimeout = 120s;
  auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
  // Each worker takes one entry at its tick and then waits for the sink.
  for (size_t i = 1; i <= 3; ++i) {
    writer->Write("INFO", "busy", {});
    ASSERT_TRUE(sink.WaitForRequests(i));
  }
  // A thousand entries fill the queue exactly, so each of the next three is dropped with its own
  // warning.
  for (int i = 0; i < 1000; ++i) writer->Write("INFO", "queued", {});
  for (int i = 0; i < 3; ++i) writer->Write("INFO", "dropped", {});
  std::string warn = R"(level=WARN msg="VictoriaLogs channel buffer full, dropping log entry")";
  // Read without waiting, so each warning must have been written by the time its Write returned.
  EXPECT_THAT(s.lines->Lines(), ElementsAre(warn, warn, warn));
  // Must come before Shutdown, which would otherwise wait for workers stuck in held requests and
  // time out.
  sink.Release();
  writer->Shutdown();
  EXPECT_THAT(s.lines->Lines(), ElementsAre(warn, warn, warn, kGraceful));
  auto got = bodyLines(sink.Requests());
  // The 3 entries that kept the workers busy plus the 1000 queued ones.
  EXPECT_EQ(got.size(), 1003u);
  EXPECT_EQ(std::count(got.begin(), got.end(), entryLine("queued")), 1000);
  EXPECT_EQ(std::count(got.begin(), got.end(), entryLine("dropped")), 0);
}

TEST(VictoriaLogsWriter, ShutdownDeliversHeldAndQueuedEntries) {
  HttpSink sink;
  Harness s;
  s.options.workers = 3;
  auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
  std::vector<std::string> want;
  for (int i = 0; i < 450; ++i) {
    // Counting from 1000 gives each name the same width, s1000 to s1449, so sorting the text
    // restores the order written; with plain numbers s10 would sort before s2.
    std::string m = "s" + std::to_string(1000 + i);
    writer->Write("INFO", m, {});
    want.push_back(entryLine(m));
  }
  writer->Shutdown();
  auto got = bodyLines(sink.Requests());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // How 450 entries split over three workers varies, so only the limit of a batch is checked.
  for (const auto& r : sink.Requests()) EXPECT_LE(testsupport::Lines(r.body).size(), 100u);
  EXPECT_THAT(s.lines->Lines(), ElementsAre(kGraceful));
}

TEST(VictoriaLogsWriter, ShutdownLetsTheRequestUnderWayFinish) {
  HttpSink sink;
  sink.Hold();
  Harness s;
  s.options.tick = 10ms;
  auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
  writer->Write("INFO", "in flight", {});
  ASSERT_TRUE(sink.WaitForRequests(1));
  // Shutdown blocks until the worker is done, so it runs on its own thread while this one lets the
  // sink answer.
  std::thread shutdown([&] { writer->Shutdown(); });
  sink.Release();
  shutdown.join();
  // Delivered once: the request was not cut off and sent again.
  auto requests = sink.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, entryLine("in flight") + "\n");
  EXPECT_THAT(s.lines->Lines(), ElementsAre(kGraceful));
}

// A retry delay under way at the shutdown is waited out, not cut short:
// when it ends within the shutdown's wait the next attempt goes out; when
// the wait ends first, no further attempt goes out and the warning is the
// writer's last line, also after the writer is gone.
TEST(VictoriaLogsWriter, ShutdownWaitsOutTheRetryDelay) {
  const struct {
    milliseconds delay, shutdownWait;
    size_t requests;
    std::vector<std::string> lines;
  } cases[] = {
      {50ms, 20s, 2, {kGraceful}},
      {1h, 200ms, 1, {R"(level=WARN msg="VictoriaLogs writer shutdown timeout, some logs may be lost")"}},
  };
  for (const auto& c : cases) {
    HttpSink sink;
    sink.Answer({{500, "later"}, {204, ""}});
    Harness s;
    s.options.tick = 10ms;
    // The first attempt goes out at once and the delay under test comes before the second. The
    // hour after that keeps a third attempt out of the test.
    s.options.backoffs = {0ms, c.delay, 1h, 1h};
    s.options.shutdownWait = c.shutdownWait;
    auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
    writer->Write("INFO", "retried", {});
    ASSERT_TRUE(sink.WaitForRequests(1));
    writer->Shutdown();
    writer.reset();  // ends a delay still under way
    auto requests = sink.Requests();
    ASSERT_EQ(requests.size(), c.requests) << c.delay.count();
    for (const auto& r : requests) EXPECT_EQ(r.body, entryLine("retried") + "\n");
    // Read after the writer is gone and its worker joined, so a line printed late would show up
    // here.
    EXPECT_EQ(s.lines->Lines(), c.lines) << c.delay.count();
  }
}

TEST(VictoriaLogsWriter, ShutdownGivesUpOnASinkThatNeverAnswers) {
  HttpSink sink;
  sink.Hold();
  Harness s;
  // Replaces the five seconds so that the test ends soon. The tick is an hour away, so it is
  // Shutdown that makes the worker send the entry to the held sink.
  s.options.shutdownWait = 100ms;
  auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
  writer->Write("INFO", "stuck", {});
  writer->Shutdown();
  EXPECT_THAT(s.lines->Lines(),
              ElementsAre(R"(level=WARN msg="VictoriaLogs writer shutdown timeout, some logs may be lost")"));
  writer.reset();  // the cut-off worker ends without further lines
  EXPECT_EQ(s.lines->Lines().size(), 1u);
}

TEST(VictoriaLogsWriter, ShutdownRunsOnceAndLaterEntriesStayQueued) {
  HttpSink sink;
  Harness s;
  auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
  writer->Shutdown();
  writer->Shutdown();
  EXPECT_THAT(s.lines->Lines(), ElementsAre(kGraceful));
  // No worker empties the queue any more, so 1000 entries fill it and the last one is dropped,
  // which gives exactly one warning.
  for (int i = 0; i < 1001; ++i) writer->Write("INFO", "late", {});
  EXPECT_THAT(s.lines->Lines(),
              ElementsAre(kGraceful, R"(level=WARN msg="VictoriaLogs channel buffer full, dropping log entry")"));
  EXPECT_EQ(sink.Requests().size(), 0u);
}

}  // namespace
}  // namespace logger
