/*
 * Checks the whole path of a held record, from a derived logger's handler through HeldLines to the
 * two real outputs. Records with chosen past times go in through Handle, Release passes them on to
 * the text handler and the VictoriaLogs writer, and Shutdown then ends the shipping. Only after
 * that are the in-memory standard output and the bodies received by the local HTTP sink compared
 * with the expected lines.
 */
#include "internal/util/logger/held_log.h"

#include <gtest/gtest.h>

#include "internal/platform/slog/format.h"
#include "internal/platform/slog/text_handler.h"
#include "internal/util/logger/multi_handler.h"
#include "internal/util/logger/victorialogs_writer.h"
#include "testsupport/http_sink.h"
#include "testsupport/memory_sink.h"
#include "testsupport/process.h"

namespace logger {
namespace {

namespace slog = platform::slog;
using namespace std::chrono;

std::string clockText(sys_time<nanoseconds> t) {
  std::string s;
  slog::AppendClock(s, slog::Time::Local(t));
  return s;
}

// Records held while the instances before them run are written later, on
// standard output and to VictoriaLogs alike, with the time they were
// logged, not the time they were released.
TEST(HeldLines, ReleasedRecordsKeepTheTimeTheyWereLogged) {
  testsupport::HttpSink sink;
  auto stdoutLines = std::make_shared<testsupport::MemorySink>();
  logger::WriterOptions options;
  options.internalSink = std::make_shared<testsupport::MemorySink>();
  // The shipped lines are compared in order, so a single worker does the sending.
  options.workers = 1;
  auto writer = logger::NewVictoriaLogsWriter(sink.URL(), "", "", options);
  slog::TextHandlerOptions textOptions;
  textOptions.keyRules = {{"time", slog::KeyRule::LocalClock}, {"level", slog::KeyRule::Drop}};
  slog::Logger log(logger::NewMultiHandler(slog::NewTextHandler(stdoutLines, textOptions), writer));

  const struct {
    sys_time<nanoseconds> logged;
    std::string shippedTime;
  } cases[] = {
      {sys_days(2025y / March / 7) + 13h + 5min + 9s + 123456789ns, "2025-03-07T13:05:09.123456789Z"},
      {sys_days(2024y / December / 31) + 23h + 59min + 59s + 500ms, "2024-12-31T23:59:59.5Z"},
  };
  HeldLines held;
  auto instance = held.Hold(log).With({{"pg_label", "logical-12"}}).GetHandler();
  // Handle is called directly because the record then carries the time given here instead of the
  // current one.
  slog::Attr own[] = {{"port", "5432"}};
  for (const auto& c : cases) {
    auto when = time_point_cast<system_clock::duration>(c.logged);
    ASSERT_TRUE(instance->Handle(slog::Record{when, slog::Level::Info, "test PG container reset complete", own}));
  }
  EXPECT_EQ(stdoutLines->Text(), "");
  held.Release();
  writer->Shutdown();

  std::string wantStdout;
  std::vector<std::string> wantShipped;
  for (const auto& c : cases) {
    // The clock text is in local time, so it is computed rather than spelled out. The label added
    // by With shows up here but not in the shipped Attrs.
    wantStdout += ("time=\"" + clockText(c.logged) +
                         "\" msg=\"test PG container reset complete\" pg_label=logical-12 port=5432\n");
    wantShipped.push_back(R"({"_time":")" + c.shippedTime +
                          R"(","_msg":"test PG container reset complete","level":"INFO","Attrs":{"port":"5432"}})");
  }
  EXPECT_EQ(stdoutLines->Text(), wantStdout);
  std::vector<std::string> shipped;
  // Flattening the bodies keeps the result independent of how records are grouped into requests.
  for (const auto& request : sink.Requests()) {
    for (const std::string& line : testsupport::Lines(request.body)) shipped.push_back(line);
  }
  EXPECT_EQ(shipped, wantShipped);
}

}  // namespace
}  // namespace logger
