#include "internal/platform/slog/text_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/slog/format.h"

namespace platform::slog {
namespace {

using namespace std::chrono;

// Keeps every line it is given, one entry per WriteLine call; fails every
// write when told to.
class RecordingSink : public LineSink {
 public:
  Result<> WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail(SystemError("write", EPIPE));
    writes_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void FailWrites() { fail_ = true; }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<std::string> writes_;
};

// 2025-03-07T14:05:09.123456789Z, shown as 19:35:09.123 in the test zone.
const system_clock::time_point kRecordTime =
    time_point_cast<system_clock::duration>(sys_days(2025y / 3 / 7) + 14h + 5min + 9s + 123456789ns);

class TextHandlerTest : public ::testing::Test {
 protected:
  // A fixed zone 5:30 east of UTC, so the record's own zone shows.
  void SetUp() override {
    setenv("TZ", "XST-05:30", 1);
    tzset();
  }

  Result<> handle(const std::shared_ptr<const Handler>& h, Level level, std::string_view msg,
                  std::initializer_list<Attr> attrs) {
    return h->Handle(Record{kRecordTime, level, msg, std::span<const Attr>(attrs.begin(), attrs.size())});
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<const Handler> handler_ = NewTextHandler(sink_, {});
};

constexpr const char* kHead = "time=2025-03-07T19:35:09.123+05:30 level=INFO msg=hello";

TEST_F(TextHandlerTest, RecordLines) {
  Attr inner[] = {{"b", 2}, {"level", "x"}};
  Attr outer[] = {{"a", 1}, Attr("h", Value::Group(inner))};
  Attr unnamed[] = {{"x", 1}, {"y", 2}};
  Attr spaced[] = {{"k", 1}};
  const struct {
    std::string name;
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  } cases[] = {
      {"no attributes", Level::Info, "hello", {}, kHead},
      {"empty message", Level::Info, "", {}, R"(time=2025-03-07T19:35:09.123+05:30 level=INFO msg="")"},
      {"quoted message", Level::Warn, "two words", {},
       R"(time=2025-03-07T19:35:09.123+05:30 level=WARN msg="two words")"},
      {"level with offset", Level(2), "hello", {}, "time=2025-03-07T19:35:09.123+05:30 level=INFO+2 msg=hello"},
      {"attributes in call order", Level::Info, "hello", {{"b", 1}, {"a", "x y"}, {"b", 2}},
       std::string(kHead) + R"( b=1 a="x y" b=2)"},
      {"empty attribute skipped", Level::Info, "hello", {{"a", 1}, Attr(), {"b", 2}},
       std::string(kHead) + " a=1 b=2"},
      {"empty key with a value kept", Level::Info, "hello", {{"", 1}}, std::string(kHead) + R"( ""=1)"},
      {"quoted key", Level::Info, "hello", {{"a b", 1}, {"a=b", 2}}, std::string(kHead) + R"( "a b"=1 "a=b"=2)"},
      {"grouped keys", Level::Info, "hello", {Attr("g", Value::Group(outer)), {"c", 3}},
       std::string(kHead) + " g.a=1 g.h.b=2 g.h.level=x c=3"},
      {"group with a quoted name", Level::Info, "hello", {Attr("g h", Value::Group(spaced))},
       std::string(kHead) + R"( "g h.k"=1)"},
      {"unnamed group inlined", Level::Info, "hello", {Attr("", Value::Group(unnamed))},
       std::string(kHead) + " x=1 y=2"},
      {"empty group skipped", Level::Info, "hello", {Group("g", {}), {"a", 1}}, std::string(kHead) + " a=1"},
      {"every kind", Level::Info, "hello",
       {{"s", "t"}, {"i", -1}, {"u", 7u}, {"f", 0.5}, {"b", true}, {"d", 250ms},
        {"t", Time{sys_days(2025y / 1 / 2) + 3h, 0}}, {"e", Error("boom: bad")}, {"o", Value::Any("[1 2]")}},
       std::string(kHead) + R"( s=t i=-1 u=7 f=0.5 b=true d=250ms t=2025-01-02T03:00:00.000Z e="boom: bad" o="[1 2]")"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    auto h = NewTextHandler(sink, {});
    ASSERT_TRUE(h->Handle(Record{kRecordTime, c.level, c.msg, c.attrs})) << c.name;
    EXPECT_EQ(sink->Writes(), std::vector<std::string>{c.want + "\n"}) << c.name;
  }
}

TEST_F(TextHandlerTest, BoundAttributesComeFirstAndGroupsPrefixLaterKeys) {
  Attr bound1[] = {{"svc", "cleanup"}, {"run", 7}};
  Attr bound2[] = {{"inner", true}};
  auto h = handler_->WithAttrs(bound1)->WithGroup("g")->WithAttrs(bound2)->WithGroup("")->WithGroup("h");
  ASSERT_TRUE(handle(h, Level::Info, "hello", {{"k", 1}, Group("q", {{"z", 2}})}));
  ASSERT_TRUE(handle(handler_, Level::Info, "hello", {{"k", 1}}));
  std::vector<std::string> want = {
      std::string(kHead) + " svc=cleanup run=7 g.inner=true g.h.k=1 g.h.q.z=2\n",
      std::string(kHead) + " k=1\n",
  };
  EXPECT_EQ(sink_->Writes(), want);
}

// The rules look at the key alone, at any depth of groups, for the built-in
// attributes, bound ones and the record's own; "the time of the line" is the
// record's time, shown in the local zone.
TEST_F(TextHandlerTest, KeyRulesApplyToEveryAttributeOfTheirKey) {
  TextHandlerOptions options;
  options.keyRules = {{"drop", KeyRule::Drop},
                      {"level", KeyRule::Drop},
                      {"time", KeyRule::LocalClock},
                      {"when", KeyRule::LocalClock}};
  auto base = NewTextHandler(sink_, options);
  Attr bound[] = {{"b", 1}, {"drop", 2}};
  auto h = base->WithGroup("g")->WithAttrs(bound);
  ASSERT_TRUE(handle(h, Level::Warn, "hello",
                     {{"r", 1}, {"when", "caller's"}, Group("q", {{"drop", 3}, {"z", 4}, {"when", 5}})}));
  ASSERT_TRUE(handle(h, Level::Info, "hello", {}));
  ASSERT_TRUE(handle(base, Level::Info, "", {{"level", "x"}, {"times", 1}}));
  std::vector<std::string> wantLines = {
      R"(time="2025/03/07 19:35:09" msg=hello g.b=1 g.r=1 g.when="2025/03/07 19:35:09" g.q.z=4 )"
      R"(g.q.when="2025/03/07 19:35:09")"
      "\n",
      R"(time="2025/03/07 19:35:09" msg=hello g.b=1)"
      "\n",
      R"(time="2025/03/07 19:35:09" msg="" times=1)"
      "\n",
  };
  EXPECT_EQ(sink_->Writes(), wantLines);
}

TEST_F(TextHandlerTest, MinimumLevelAndSinkErrors) {
  TextHandlerOptions options;
  options.minLevel = Level::Warn;
  auto h = NewTextHandler(sink_, options);
  const struct {
    Level level;
    bool enabled;
  } cases[] = {{Level::Debug, false}, {Level::Info, false}, {Level(3), false}, {Level::Warn, true}, {Level(9), true}};
  for (const auto& c : cases) EXPECT_EQ(h->Enabled(c.level), c.enabled) << static_cast<int>(c.level);

  Logger log(h);
  log.Info("not written");
  log.Error("written", {{"k", 1}});
  auto writes = sink_->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].substr(writes[0].find(" level=") + 1), "level=ERROR msg=written k=1\n");
  sink_->FailWrites();
  auto r = handle(h, Level::Error, "lost", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write: Broken pipe");
  log.Error("lost too");  // the front end swallows the handler's error
}

TEST_F(TextHandlerTest, LoggerWithBindsAndDerivesNewLoggers) {
  Logger base(handler_);
  Logger same = base.With({});
  EXPECT_EQ(same.GetHandler(), base.GetHandler());
  EXPECT_EQ(base.WithGroup("").GetHandler(), base.GetHandler());
  Logger derived = base.With({{"pg_label", "logical-12"}, {"port", 5432}});
  Logger grouped = derived.WithGroup("db").With({{"name", "testdb"}});
  derived.Info("one", {{"k", 1}});
  base.Info("two");
  grouped.Warn("three", {{"k", 2}});
  Logger().Info("no handler, no line");
  std::vector<std::string> got;
  for (const auto& w : sink_->Writes()) got.push_back(w.substr(w.find(" level=") + 1));
  std::vector<std::string> want = {
      "level=INFO msg=one pg_label=logical-12 port=5432 k=1\n",
      "level=INFO msg=two\n",
      "level=WARN msg=three pg_label=logical-12 port=5432 db.name=testdb db.k=2\n",
  };
  EXPECT_EQ(got, want);
}

// Keeps the last line it is given.
class LastLineSink : public LineSink {
 public:
  Result<> WriteLine(std::string_view line) override {
    last.assign(line);
    return {};
  }
  std::string last;
};

// The line of "m" logged at t, as the local clock shows it.
std::string clockLine(system_clock::time_point t) {
  std::string line = "time=\"";
  AppendClock(line, Time::Local(time_point_cast<nanoseconds>(t)));
  return line + "\" msg=m\n";
}

// A line shows a second of its logging call: that of an exact clock read
// just before the call or of one read just after it, for every record over
// at least two second boundaries, and records logged in the last ten
// milliseconds before a boundary among them. A loaded machine may keep the
// test away from those milliseconds for a while, so it goes on over further
// boundaries until it has logged there (ten seconds at most).
TEST_F(TextHandlerTest, LoggerStampsTheSecondOfTheCall) {
  auto sink = std::make_shared<LastLineSink>();
  Logger log(NewTextHandler(sink, {Level::Info, {{"time", KeyRule::LocalClock}, {"level", KeyRule::Drop}}}));
  const auto first = floor<seconds>(system_clock::now());
  const auto give_up = steady_clock::now() + 10s;
  long nearBoundary = 0;
  auto done = [&](system_clock::time_point t) { return floor<seconds>(t) >= first + 2s && nearBoundary > 0; };
  for (auto before = system_clock::now(); !done(before) && steady_clock::now() < give_up;) {
    before = system_clock::now();
    log.Info("m");
    const auto after = system_clock::now();
    if (sink->last != clockLine(before)) {
      ASSERT_EQ(sink->last, clockLine(after));
    }
    if (before - floor<seconds>(before) >= 990ms) ++nearBoundary;
  }
  EXPECT_GE(floor<seconds>(system_clock::now()), first + 2s);
  EXPECT_GT(nearBoundary, 0);
}

// Lines written from several threads to one descriptor arrive whole: each
// is one write under the sink's lock.
TEST(FdSink, ConcurrentLinesStayWhole) {
  char path[] = "/tmp/slog-sink-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  fd = ::open(path, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  auto sink = NewFdSink(fd);
  Logger log(NewTextHandler(sink, {}));
  const std::string filler(300, 'x');
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Info("line", {{"thread", t}, {"i", i}, {"filler", filler}});
    });
  }
  for (auto& th : threads) th.join();
  ::close(fd);
  std::vector<std::string> want, got;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      want.push_back("level=INFO msg=line thread=" + std::to_string(t) + " i=" + std::to_string(i) + " filler=" + filler);
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) got.push_back(line.substr(line.find(" level=") + 1));
  ::unlink(path);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace platform::slog
