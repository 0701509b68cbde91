/*
 * Pins down the exact text that the formatting functions of format.h produce, and with them
 * LevelName and OwnedCopy. Nearly every test walks a table of inputs and wanted texts, appends to
 * a std::string and compares the whole result, with the row's name or wanted text as the label of
 * a failure. The rows sit mostly on the edges where the form changes, so a change of format shows
 * up as a changed row. Tests share no state apart from the TextCase type and the utcOf helper.
 */
#include "internal/platform/slog/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace platform::slog {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// One row of the quoting tests. The input is a std::string, not a C string, so that it can hold a
// NUL byte.
struct TextCase {
  std::string name;
  std::string input;
  std::string want;
};

// Covers both decisions: whether a text needs quotes at all, and how its characters are escaped
// once it has them. A backslash or DEL shows the difference, standing bare alone but escaped as
// soon as a space forces the quotes.
TEST(Format, TextsAreQuotedOnlyWhenNeeded) {
  // The NUL row needs the s suffix, since a plain literal would end at the NUL when converted. Raw
  // strings in the last column show the escapes as they appear in the output.
  const TextCase cases[] = {
      {"plain word", "hello", "hello"},
      {"punctuation and digits", "a.b-c_1:2/3", "a.b-c_1:2/3"},
      {"empty", "", R"("")"},
      {"space", "a b", R"("a b")"},
      {"leading space", " a", R"(" a")"},
      {"equals sign", "a=b", R"("a=b")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"lone backslash stays bare", R"(C:\dir)", R"(C:\dir)"},
      {"backslash in a quoted text", R"(a\ b)", R"("a\\ b")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL byte", "a\0b"s, R"("a\x00b")"},
      {"escape byte", "\x1b[0m", R"("\x1b[0m")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"DEL alone stays bare", "a\x7f", "a\x7f"},
      {"DEL in a quoted text", "a \x7f", R"("a \x7f")"},
      {"invalid byte", "a\xff", R"("a\xff")"},
      {"truncated sequence", "a\xc3", R"("a\xc3")"},
      {"overlong encoding", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"no-break space U+00A0", "a\u00a0b", R"("a\u00a0b")"},
      {"line separator U+2028", "a\u2028b", R"("a\u2028b")"},
      {"ideographic space U+3000", "\u3000", R"("\u3000")"},
      {"next line U+0085", "\u0085", R"("\u0085")"},
      {"byte order mark U+FEFF", "\ufeff", R"("\ufeff")"},
      {"private use U+E000", "\ue000", R"("\ue000")"},
      {"unprintable above the BMP", "\U000E0001", R"("\U000e0001")"},
      {"accented letter", "caf\u00e9", "caf\u00e9"},
      {"emoji", "\U0001F600", "\U0001F600"},
      {"replacement character", "\ufffd", "\ufffd"},
      {"emoji in a quoted text", "a \U0001F600", "\"a \U0001F600\""},
      {"accented letter in a quoted text", "caf\u00e9 au lait", "\"caf\u00e9 au lait\""},
  };
  for (const auto& c : cases) {
    // Starting with text already in out shows that the function appends and leaves what was there.
    std::string out = "k=";
    AppendMaybeQuoted(out, c.input);
    EXPECT_EQ(out, "k=" + c.want) << c.name;
    // A quoted text is at least two bytes longer than its input, so want differs from input
    // exactly when quotes are expected, and the table needs no extra column.
    EXPECT_EQ(NeedsQuoting(c.input), c.want != c.input) << c.name;
  }
}

TEST(Format, QuotedAlwaysQuotes) {
  const TextCase cases[] = {
      {"plain", "hello", R"("hello")"},
      {"backslash", R"(a\b)", R"("a\\b")"},
      {"mixed", "x\"\\\n\u00a0\U0001F600\xfe", "\"x\\\"\\\\\\n\\u00a0\U0001F600\\xfe\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.input);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// Long texts are scanned eight bytes at a time: a byte that matters counts
// at every place in a word and in the tail.
TEST(Format, LongTextsAreScannedWhole) {
  // The quoted column holds the escaped form even where quotes is false, because AppendQuoted is
  // checked for each row too.
  const struct {
    std::string byte;
    bool quotes;         // the text must stand in quotes
    std::string quoted;  // the byte inside quotes
  } bytes[] = {
      {" ", true, " "},          {"=", true, "="},          {"\"", true, "\\\""},
      {"\t", true, "\\t"},      {"\xff", true, "\\xff"},   {"\\", false, "\\\\"},
      {"\x7f", false, "\\x7f"}, {"\u00e9", false, "\u00e9"}, {"\u00a0", true, "\\u00a0"},
  };
  // Inserting the byte at places 0 to 17 puts it at each offset of both words and in the tail. The
  // two-byte characters also straddle a word boundary, as at place 7.
  const std::string base = "abcdefghijklmnopq";  // two words and one byte more
  for (const auto& b : bytes) {
    // The bound is inclusive so that the byte also comes after the last letter, where tail is
    // empty.
    for (size_t at = 0; at <= base.size(); ++at) {
      std::string head = base.substr(0, at), tail = base.substr(at);
      std::string text = head + b.byte + tail;
      std::string quoted = "\"" + head + b.quoted + tail + "\"";
      std::string out;
      AppendMaybeQuoted(out, text);
      EXPECT_EQ(out, b.quotes ? quoted : text) << b.quoted << " at " << at;
      // The functions append, so the first result must go before the second check.
      out.clear();
      AppendQuoted(out, text);
      EXPECT_EQ(out, quoted) << b.quoted << " at " << at;
    }
  }
}

TEST(Format, FloatsInShortestForm) {
  // The rows pair up around the switch to exponent form: 999999 against 1e6, and 0.0001 against
  // 0.00001. Negative zero keeps its sign, and 5e-324 and max() are the extremes of the finite
  // range.
  const struct {
    double input;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {123456, "123456"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {12345678, "1.2345678e+07"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.input);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(Format, DurationsInUnitForm) {
  // Each unit is tried at its edges: 999ns and 1us, 59s and 60s. Hours are the largest unit, so
  // 100h is not split into days, and the zeros inside 100.000001ms must survive. The min() row has
  // no positive counterpart in 64 bits, which a plain negation would get wrong.
  const struct {
    nanoseconds input;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {250ms, "250ms"},
      {100ms + 1ns, "100.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h + 2min, "1h2m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h, "100h0m0s"},
      {-3s, "-3s"},
      {-1500ns, "-1.5\u00b5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDuration(out, c.input);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Builds an instant from UTC fields; a row's zone offset is not part of it. The wanted local time
// is therefore these fields plus the offset.
sys_time<nanoseconds> utcOf(int y, unsigned mo, unsigned d, hours h, minutes mi, seconds s, nanoseconds ns) {
  return sys_days(year(y) / mo / d) + h + mi + s + ns;
}

TEST(Format, TimesInRfc3339WithMilliseconds) {
  // The instants are in UTC and the offsets in seconds: 19:35:09 with -19800 reads 14:05:09 at
  // -05:30. The fraction is cut, not rounded, so 999999999ns stays .999 and never carries into the
  // next second.
  const struct {
    std::string name;
    Time input;
    std::string want;
  } cases[] = {
      {"UTC ends in Z", {utcOf(2025, 3, 7, 14h, 5min, 9s, 123456789ns), 0}, "2025-03-07T14:05:09.123Z"},
      {"own zone east", {utcOf(2025, 3, 7, 13h, 5min, 9s, 123456789ns), 3600}, "2025-03-07T14:05:09.123+01:00"},
      {"half-hour zone west", {utcOf(2025, 3, 7, 19h, 35min, 9s, 0ns), -19800}, "2025-03-07T14:05:09.000-05:30"},
      {"quarter-hour zone", {utcOf(2025, 3, 7, 8h, 20min, 9s, 0ns), 20700}, "2025-03-07T14:05:09.000+05:45"},
      {"fraction truncated", {utcOf(2025, 3, 7, 14h, 5min, 9s, 999999999ns), 0}, "2025-03-07T14:05:09.999Z"},
      {"zone moves the date", {utcOf(2024, 12, 31, 23h, 30min, 0s, 0ns), 3600}, "2025-01-01T00:30:00.000+01:00"},
      {"before 1970", {utcOf(1969, 12, 31, 23h, 59min, 59s, 500ms), 0}, "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTimeMillis(out, c.input);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(Format, ClockInOwnZone) {
  // The second and third rows cross midnight in either direction, the third also the year, so the
  // date must be taken after the offset is added. The first shows the fraction being dropped.
  const struct {
    Time input;
    std::string want;
  } cases[] = {
      {{utcOf(2025, 3, 7, 14h, 5min, 9s, 999ms), 0}, "2025/03/07 14:05:09"},
      {{utcOf(2025, 3, 7, 23h, 5min, 9s, 0ns), 7200}, "2025/03/08 01:05:09"},
      {{utcOf(2025, 1, 1, 0h, 0min, 1s, 0ns), -3600}, "2024/12/31 23:00:01"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendClock(out, c.input);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Format, LevelNamesWithSignedOffsets) {
  // A level between two names counts up from the lower one, so -1 is DEBUG+3 and not INFO-1. Only
  // levels below DEBUG get a negative offset, as -10 does with DEBUG-6.
  const struct {
    int level;
    std::string want;
  } cases[] = {
      {-10, "DEBUG-6"}, {-5, "DEBUG-1"}, {-4, "DEBUG"}, {-3, "DEBUG+1"}, {-1, "DEBUG+3"},
      {0, "INFO"},      {2, "INFO+2"},   {3, "INFO+3"}, {4, "WARN"},    {6, "WARN+2"},
      {8, "ERROR"},     {12, "ERROR+4"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.want) << c.level;
}

TEST(Format, ValuesOfEveryKind) {
  // Quoting applies to errors and other objects as well as to texts, here because of their spaces.
  // An empty value appends nothing at all.
  const struct {
    std::string name;
    Value input;
    std::string want;
  } cases[] = {
      {"empty", Value(), ""},
      {"text", Value("two words"), R"("two words")"},
      {"owned text", Value(std::string("owned")), "owned"},
      {"negative integer", Value(-42), "-42"},
      {"largest signed", Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {"largest unsigned", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"float", Value(2.5), "2.5"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"duration", Value(1500ms), "1.5s"},
      {"time", Value(Time{utcOf(2025, 3, 7, 14h, 5min, 9s, 0ns), 0}), "2025-03-07T14:05:09.000Z"},
      {"error", Value(Error("open: no such file")), R"("open: no such file")"},
      {"other object", Value::Any("{1 2}"), R"("{1 2}")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.input);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(Format, OwnedCopyOutlivesTheSource) {
  // The length keeps the characters out of the string object itself, so a copy that merely pointed
  // at them would be caught.
  std::string text = "short-lived text that is longer than any small buffer";
  Error err("dial: connection refused");
  Attr inner[] = {{"c", true}};
  // The trailing empty attribute must leave no trace in the group's text, not even a space.
  Attr members[] = {{"a", 1}, {"b", "x y"}, Attr("inner", Value::Group(inner)), {}};
  Value copies[] = {OwnedCopy(Value(text)), OwnedCopy(Value(err)), OwnedCopy(Value::Group(members))};
  // The sources change only after the copies are made. Filling with the same number of characters
  // keeps the length, so a copy still viewing the source would show the # signs.
  text.assign(text.size(), '#');
  err = Error("replaced");
  // A copied group no longer has the Group kind: it is flattened to text and comes back as Any,
  // with the nested key written as inner.c.
  const struct {
    Kind kind;
    std::string want;
  } wants[] = {
      {Kind::String, "short-lived text that is longer than any small buffer"},
      {Kind::Any, "dial: connection refused"},
      {Kind::Any, R"(a=1 b="x y" inner.c=true)"},
  };
  for (size_t i = 0; i < std::size(wants); ++i) {
    EXPECT_EQ(copies[i].GetKind(), wants[i].kind) << i;
    EXPECT_EQ(copies[i].Str(), wants[i].want) << i;
  }
}

}  // namespace
}  // namespace platform::slog
