// The VictoriaLogs writer under memory pressure: a server's error body costs
// a few KiB whatever its length, and a batch that cannot be encoded for
// want of memory is dropped with a warning while the process and the
// worker go on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/http/http.h"
#include "internal/util/logger/victorialogs_writer.h"
#include "internal/util/logger/writer_test_support.h"
#include "testsupport/http_sink.h"
#include "testsupport/process.h"
#include "testsupport/watched_new.h"

namespace logger {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using writer_test::entryLine;
using writer_test::Harness;
using writer_test::kGraceful;

// After four failed attempts the ERROR line carries the start of the body,
// however long the body is.
TEST(VictoriaLogsMemory, AnErrorBodyIsCutOffAtTheCap) {
  const std::string kept(platform::http::kMaxBodyRead, 'x');
  const struct {
    const char* name;
    uint64_t bodyBytes;
  } cases[] = {{"huge", 256u << 20}, {"endless", testsupport::kEndlessBody}};
  for (const auto& c : cases) {
    testsupport::HttpSink sink;
    sink.Answer({{500, "", c.bodyBytes}});
    Harness s;
    auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
    writer->Write("INFO", "refused", {});
    writer->Shutdown();
    // The size first, so that a body kept whole is not printed whole.
    size_t written = 0;
    for (const std::string& line : s.lines->Lines()) written += line.size();
    ASSERT_LT(written, size_t{64} << 10) << c.name;
    EXPECT_THAT(s.lines->Lines(),
                ElementsAre("level=ERROR msg=\"VictoriaLogs failed to send logs after 4 attempts\" "
                            "error=\"VictoriaLogs returned status 500: " + kept + "\" entries_count=1",
                            kGraceful))
        << c.name;
    EXPECT_EQ(sink.Requests().size(), 4u) << c.name;
  }
}

// Encoding a batch of big records needs one body of more than a MiB; with
// such allocations failing, that batch is dropped with a warning, and the
// worker delivers the next batch once memory is there again.
TEST(VictoriaLogsMemory, ABatchThatCannotBeEncodedIsDroppedWithAWarning) {
  testsupport::HttpSink sink;
  Harness s;
  auto writer = NewVictoriaLogsWriter(sink.URL(), "", "", s.options);
  std::vector<AttrMap> big(5);
  for (AttrMap& attrs : big) attrs.emplace("text", platform::slog::Value(std::string(300 << 10, 'b')));
  testsupport::failingAllocationSize = 1 << 20;
  for (AttrMap& attrs : big) writer->Write("INFO", "big", std::move(attrs));
  for (int i = 0; i < 95; ++i) writer->Write("INFO", "small", {});
  writer->Write("INFO", "next batch", {});
  // The workers take the cancellation at once: both batches go out in the
  // final flush, one after the other.
  writer->Shutdown();
  testsupport::failingAllocationSize = SIZE_MAX;

  EXPECT_THAT(s.lines->Lines(),
              ElementsAre("level=WARN msg=\"VictoriaLogs failed to send logs, dropping log entries\" "
                          "error=\"out of memory\" entries_count=100",
                          kGraceful));
  auto requests = sink.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, entryLine("next batch") + "\n");
}

}  // namespace
}  // namespace logger
