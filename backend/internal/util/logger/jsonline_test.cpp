/*
 * Pins the exact bytes of the JSON encoding with tables of inputs and expected texts. The tests go
 * from the parts to the whole: strings, single values, values that must fail, UTC times, and at
 * last complete lines built from all of these. Each case starts with an empty output string,
 * because the functions under test append and never clear.
 */
#include "internal/util/logger/jsonline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace logger {
namespace {

namespace slog = platform::slog;
using namespace std::chrono;
using Nanos = sys_time<nanoseconds>;

// 2025-03-07T13:05:09Z plus the given nanoseconds.
Nanos at(long nanos) { return Nanos(sys_days(2025y / March / 7) + 13h + 5min + 9s + nanoseconds(nanos)); }

// Gives the appending function a return value, so that a case fits in one comparison.
std::string jsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// The malformed inputs fix how decoding resumes after an error: one byte is replaced and the next
// is tried afresh. So E2 82 followed by z gives two replacements and keeps the z, and a
// surrogate's three bytes give three.
TEST(JsonString, EscapesAsTheIngestionFormatExpects) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u20ac \U0001F600 \x7f", "\"caf\u00e9 \u20ac \U0001F600 \x7f\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xffz", R"("a\ufffdz")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80", R"("\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.in;
}

// The float cases sit on both sides of the switch to exponent form: 1e-6 and 1e20 are written out
// in full, 1e-7 and 1e21 are not. The times show the zone offset applied to the instant: 13:05:09
// UTC with 3600 seconds reads 14:05:09+01:00, and with minus five and a half hours 07:35:09-05:30.
// The group is first rendered as plain text, and its inner quotes are then escaped like those of
// any other string.
TEST(JsonValue, EachKindHasItsForm) {
  slog::Attr members[] = {{"a", 1}, {"b", "x y"}};
  struct Case {
    slog::Value in;
    std::string want;
  } cases[] = {
      {slog::Value("text"), R"("text")"},
      {slog::Value(int64_t(-42)), "-42"},
      {slog::Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {slog::Value(true), "true"},
      {slog::Value(false), "false"},
      {slog::Value(1500ms), "1500000000"},
      {slog::Value(-3ns), "-3"},
      {slog::Value(0.0), "0"},
      {slog::Value(-0.0), "-0"},
      {slog::Value(1.5), "1.5"},
      {slog::Value(0.1), "0.1"},
      {slog::Value(123456789.0), "123456789"},
      {slog::Value(1e-6), "0.000001"},
      {slog::Value(1e-7), "1e-7"},
      {slog::Value(-2.5e-8), "-2.5e-8"},
      {slog::Value(1.5e-100), "1.5e-100"},
      {slog::Value(5e-324), "5e-324"},
      {slog::Value(1e20), "100000000000000000000"},
      {slog::Value(1e21), "1e+21"},
      {slog::Value(1.2345e300), "1.2345e+300"},
      {slog::Value(slog::Time{at(123456789), 3600}), R"("2025-03-07T14:05:09.123456789+01:00")"},
      {slog::Value(slog::Time{at(500000000), 0}), R"("2025-03-07T13:05:09.5Z")"},
      {slog::Value(slog::Time{at(0), -(5 * 3600 + 30 * 60)}), R"("2025-03-07T07:35:09-05:30")"},
      {slog::Value(platform::Error::Wrap("open", platform::Error("no <file>"))), R"("open: no \u003cfile\u003e")"},
      {slog::Value::Any("{custom object}"), R"("{custom object}")"},
      {slog::OwnedCopy(slog::Value::Group(members)), R"("a=1 b=\"x y\"")"},
      {slog::Value(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    // An assertion rather than an expectation, since after a failure the output would not be worth
    // comparing.
    ASSERT_TRUE(AppendJsonValue(out, c.in).has_value()) << c.want;
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonValue, ValuesJsonCannotHoldFail) {
  struct Case {
    slog::Value in;
    std::string want;
  } cases[] = {
      {slog::Value(std::nan("")), "json: unsupported value: NaN"},
      {slog::Value(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {slog::Value(-std::numeric_limits<double>::infinity()), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    auto r = AppendJsonValue(out, c.in);
    ASSERT_FALSE(r.has_value()) << c.want;
    // The text is compared because it alone tells the two infinities apart.
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Zeros are cut only from the end of the nine-digit fraction: 120000 nanoseconds is .000120000 and
// becomes .00012, while a single nanosecond keeps all nine digits.
TEST(UtcTime, TrimsTheFractionAndEndsInZ) {
  struct Case {
    Nanos in;
    std::string want;
  } cases[] = {
      {at(123456789), "2025-03-07T13:05:09.123456789Z"},
      {at(500000000), "2025-03-07T13:05:09.5Z"},
      {at(120000), "2025-03-07T13:05:09.00012Z"},
      {at(0), "2025-03-07T13:05:09Z"},
      {Nanos(sys_days(1999y / December / 31) + 23h + 59min + 59s + 1ns), "1999-12-31T23:59:59.000000001Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendUtcTime(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The map sorts its keys as unsigned bytes, so capital B (0x42) comes first, then the underscore
// (0x5f), then a and b, and the key starting with byte 0xc3 comes last.
TEST(JsonLine, KeysInOrderAndAttributesSortedByByte) {
  // Filled out of order on purpose, so that insertion order cannot pass for sorted order.
  AttrMap unordered;
  unordered.emplace("b", slog::Value(int64_t(2)));
  unordered.emplace("\xc3\xa9t\xc3\xa9", slog::Value("summer"));
  unordered.emplace("a", slog::Value("x"));
  unordered.emplace("B", slog::Value(true));
  unordered.emplace("_x", slog::Value(0.25));
  struct Case {
    LogEntry in;
    std::string want;
  } cases[] = {
      {{at(0), "Text structured logger initialized", "INFO", {}},
       R"({"_time":"2025-03-07T13:05:09Z","_msg":"Text structured logger initialized","level":"INFO","Attrs":{}})"
       "\n"},
      {{at(10), "retry <soon>", "INFO+2", unordered},
       R"({"_time":"2025-03-07T13:05:09.00000001Z","_msg":"retry \u003csoon\u003e","level":"INFO+2",)"
       R"("Attrs":{"B":true,"_x":0.25,"a":"x","b":2,"été":"summer"}})"
       "\n"},
  };
  // The first case shows that a record without attributes still carries an empty Attrs object, the
  // second that the level text is copied as given.
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonLine(out, c.in).has_value());
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace logger
