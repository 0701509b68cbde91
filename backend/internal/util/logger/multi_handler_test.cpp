#include "internal/util/logger/multi_handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "internal/platform/slog/format.h"
#include "internal/util/logger/stdout_handler.h"

namespace logger {
namespace {

namespace slog = platform::slog;
using namespace std::chrono_literals;

class FakeSink : public slog::LineSink {
 public:
  platform::Result<> WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fail_) return platform::Fail(platform::SystemError("write", EBADF));
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void FailWrites() { fail_ = true; }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<std::string> lines_;
};

const char* kindName(slog::Kind k) {
  switch (k) {
    case slog::Kind::String: return "string";
    case slog::Kind::Int64: return "int";
    case slog::Kind::Uint64: return "uint";
    case slog::Kind::Float64: return "float";
    case slog::Kind::Bool: return "bool";
    case slog::Kind::Duration: return "duration";
    case slog::Kind::Time: return "time";
    case slog::Kind::Any: return "any";
    default: return "other";
  }
}

// Keeps each Write and renders it on request as "LEVEL message key:kind=value
// ...", keys in map order. Rendering late shows whether the values own their
// texts.
class FakeWriter : public RecordWriter {
 public:
  void Write(std::chrono::sys_time<std::chrono::nanoseconds> time, std::string level, std::string message,
             AttrMap attrs) override {
    std::lock_guard lock(mu_);
    writes_.push_back({time, std::move(level), std::move(message), std::move(attrs)});
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    std::vector<std::string> entries;
    for (const auto& w : writes_) {
      std::string entry = w.level + " " + w.message;
      for (const auto& [k, v] : w.attrs) {
        entry += " " + k + ":" + kindName(v.GetKind()) + "=";
        slog::AppendValue(entry, v);
      }
      entries.push_back(entry);
    }
    return entries;
  }
  std::vector<std::chrono::sys_time<std::chrono::nanoseconds>> Times() {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::sys_time<std::chrono::nanoseconds>> times;
    for (const auto& w : writes_) times.push_back(w.time);
    return times;
  }

 private:
  struct Written {
    std::chrono::sys_time<std::chrono::nanoseconds> time;
    std::string level, message;
    AttrMap attrs;
  };
  std::mutex mu_;
  std::vector<Written> writes_;
};

std::string clockNow() {
  std::string s;
  slog::AppendClock(s, slog::Time::Now());
  return s;
}

// Replaces every quoted local time in lines with "<now>", after checking
// that it lies between before and after (the texts sort like the times).
std::vector<std::string> withNow(std::vector<std::string> lines, const std::string& before, const std::string& after) {
  static const std::regex clock(R"re("(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")re");
  for (auto& line : lines) {
    for (std::sregex_iterator it(line.begin(), line.end(), clock), end; it != end; ++it) {
      std::string t = (*it)[1];
      EXPECT_TRUE(before <= t && t <= after) << t << " not within " << before << " .. " << after;
    }
    line = std::regex_replace(line, clock, "\"<now>\"");
  }
  return lines;
}

struct Fixture {
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  slog::Logger WithWriter() { return slog::Logger(std::make_shared<MultiHandler>(newStdoutHandler(sink), writer)); }
  slog::Logger WithoutWriter() { return slog::Logger(std::make_shared<MultiHandler>(newStdoutHandler(sink), nullptr)); }
};

TEST(MultiHandler, RoutesRecordsByLevel) {
  const struct {
    int level;
    bool toStdout;
    std::string writerEntry;  // empty: the writer gets nothing, even when present
  } cases[] = {
      {-5, false, ""},          {-4, false, "DEBUG m"}, {-1, false, "DEBUG+3 m"}, {0, true, "INFO m"},
      {2, true, "INFO+2 m"},    {4, true, "WARN m"},    {8, true, "ERROR m"},     {9, true, "ERROR+1 m"},
  };
  for (const auto& c : cases) {
    auto level = static_cast<slog::Level>(c.level);
    std::vector<std::string> wantLines;
    if (c.toStdout) wantLines.push_back("time=\"<now>\" msg=m\n");
    std::vector<std::string> wantEntries;
    if (!c.writerEntry.empty()) wantEntries.push_back(c.writerEntry);

    Fixture with;
    std::string before = clockNow();
    with.WithWriter().Log(level, "m", {});
    EXPECT_EQ(withNow(with.sink->Lines(), before, clockNow()), wantLines) << c.level;
    EXPECT_EQ(with.writer->Entries(), wantEntries) << c.level;
    EXPECT_EQ(with.WithWriter().GetHandler()->Enabled(level), c.level >= -4) << c.level;

    Fixture without;
    before = clockNow();
    without.WithoutWriter().Log(level, "m", {});
    EXPECT_EQ(withNow(without.sink->Lines(), before, clockNow()), wantLines) << c.level;
    EXPECT_EQ(without.WithoutWriter().GetHandler()->Enabled(level), c.level >= 0) << c.level;
  }
}

// "time" prints the local time instead of its value, "level" disappears, at
// any depth of groups, for record and bound attributes alike; the built-in
// level is never printed.
TEST(MultiHandler, RewritesTimeAndLevelEverywhere) {
  slog::Attr deep[] = {{"time", 1}, {"level", 2}, {"k", 3}};
  slog::Attr mid[] = {{"level", "x"}, slog::Attr("deep", slog::Value::Group(deep))};
  const struct {
    std::string name;
    std::vector<slog::Attr> bound;
    std::vector<slog::Attr> record;
    std::string want;
  } cases[] = {
      {"no attributes", {}, {}, R"(time="<now>" msg="the message")"},
      {"record time", {}, {{"time", "caller value"}}, R"(time="<now>" msg="the message" time="<now>")"},
      {"record level", {}, {{"a", 1}, {"level", "DEBUG"}, {"b", 2}}, R"(time="<now>" msg="the message" a=1 b=2)"},
      {"inside groups", {}, {slog::Attr("mid", slog::Value::Group(mid))},
       R"(time="<now>" msg="the message" mid.deep.time="<now>" mid.deep.k=3)"},
      {"bound time and level", {{"time", 5}, {"level", "x"}, {"svc", "c"}}, {{"k", 1}},
       R"(time="<now>" msg="the message" time="<now>" svc=c k=1)"},
      {"bound group", {slog::Attr("mid", slog::Value::Group(mid))}, {},
       R"(time="<now>" msg="the message" mid.deep.time="<now>" mid.deep.k=3)"},
      {"other keys untouched", {}, {{"msg", "x"}, {"timestamp", 1}, {"Level", 2}},
       R"(time="<now>" msg="the message" msg=x timestamp=1 Level=2)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string before = clockNow();
    auto h = f.WithWriter().GetHandler();
    if (!c.bound.empty()) h = h->WithAttrs(c.bound);
    slog::Logger(h).Log(slog::Level::Error, "the message", c.record);
    EXPECT_EQ(withNow(f.sink->Lines(), before, clockNow()), std::vector<std::string>{c.want + "\n"}) << c.name;
  }
}

// The writer gets each record's own attributes by key, as owned values of
// their own kinds, the later of two equal keys winning; attributes bound
// through WithAttrs and groups opened through WithGroup never reach it.
TEST(MultiHandler, WriterGetsTheRecordsOwnAttributes) {
  Fixture f;
  auto h = f.WithWriter().GetHandler()->WithAttrs(std::vector<slog::Attr>{{"bound", "b"}, {"time", 1}});
  slog::Logger log = slog::Logger(h).WithGroup("g");
  std::string text = "a text that is long enough to live on the heap";
  platform::Error err("dial tcp: connection refused");
  slog::Attr members[] = {{"x", 1}, {"y", "two words"}};
  std::string before = clockNow();
  log.Warn("shipped", {{"dup", 1},
                       {"s", text},
                       {"i", -3},
                       {"u", 4u},
                       {"f", 0.25},
                       {"b", false},
                       {"d", 1500ms},
                       {"e", err},
                       {"grp", slog::Value::Group(members)},
                       {"level", "mine"},
                       {"dup", "later"},
                       {}});
  text.assign(text.size(), '#');
  err = platform::Error("gone");
  std::vector<std::string> wantLines = {
      "time=\"<now>\" msg=shipped bound=b time=\"<now>\" g.dup=1 g.s=\"a text that is long enough to live on the heap\" "
      "g.i=-3 g.u=4 g.f=0.25 g.b=false g.d=1.5s g.e=\"dial tcp: connection refused\" g.grp.x=1 "
      "g.grp.y=\"two words\" g.dup=later\n"};
  EXPECT_EQ(withNow(f.sink->Lines(), before, clockNow()), wantLines);
  std::vector<std::string> wantEntries = {
      "WARN shipped b:bool=false d:duration=1.5s dup:string=later e:any=\"dial tcp: connection refused\" f:float=0.25 "
      "grp:any=\"x=1 y=\\\"two words\\\"\" i:int=-3 level:string=mine "
      "s:string=\"a text that is long enough to live on the heap\" u:uint=4"};
  EXPECT_EQ(f.writer->Entries(), wantEntries);
}

// A failed write on standard output is returned at once and the record
// never reaches the writer; a DEBUG record does not touch the sink at all.
TEST(MultiHandler, FailingSinkStopsTheWriter) {
  const struct {
    slog::Level level;
    std::string wantError;
    std::vector<std::string> wantEntries;
  } cases[] = {
      {slog::Level::Info, "write: Bad file descriptor", {}},
      {slog::Level::Error, "write: Bad file descriptor", {}},
      {slog::Level::Debug, "", {"DEBUG lost k:int=1"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.sink->FailWrites();
    slog::Attr attrs[] = {{"k", 1}};
    auto r = f.WithWriter().GetHandler()->Handle(slog::Record{std::chrono::system_clock::now(), c.level, "lost", attrs});
    EXPECT_EQ(r ? "" : r.error().Text(), c.wantError) << LevelName(c.level);
    EXPECT_EQ(f.writer->Entries(), c.wantEntries) << LevelName(c.level);
  }
}

// A record handled later than it was logged (held back, then released)
// reaches the writer with the time it was logged, as standard output shows.
TEST(MultiHandler, WriterGetsTheRecordsOwnTime) {
  using namespace std::chrono;
  const sys_time<nanoseconds> logged[] = {
      sys_days(2025y / March / 7) + 13h + 5min + 9s + 123456789ns,
      sys_days(2001y / January / 1) + 0s,
  };
  Fixture f;
  for (auto t : logged) {
    auto r = f.WithWriter().GetHandler()->Handle(slog::Record{system_clock::time_point(t), slog::Level::Info, "m", {}});
    ASSERT_TRUE(r.has_value());
  }
  EXPECT_EQ(f.writer->Times(), std::vector(std::begin(logged), std::end(logged)));
  std::vector<std::string> wantLines;
  for (auto t : logged) {
    std::string clock;
    slog::AppendClock(clock, slog::Time::Local(t));
    wantLines.push_back("time=\"" + clock + "\" msg=m\n");
  }
  EXPECT_EQ(f.sink->Lines(), wantLines);
}

}  // namespace
}  // namespace logger
