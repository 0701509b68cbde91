/*
 * Checks that only text in the executable's read-only memory counts as constant, and that
 * AppendText, with its per-thread table, writes the same bytes as the direct AppendMaybeQuoted.
 */
#include "internal/platform/slog/constant_text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::slog {
namespace {

using namespace std::string_literals;

// Part of the executable too, but in a writable segment: its bytes can change at the same address,
// which would make a remembered form stale.
char writableText[] = "in writable memory";

TEST(ConstantText, LiteralsAreKnownByWhereTheyLie) {
  static const std::string heap = "a copy on the heap, long enough not to fit inline";
  char stack[] = "on the stack";
  constexpr std::string_view literal = "a literal";
  const struct {
    const char* name;
    std::string_view text;
    bool constant;
  } cases[] = {
      {"literal", literal, true},
      {"part of a literal", literal.substr(2, 3), true},
      {"empty literal", "", false},
      {"heap copy", heap, false},
      {"stack array", stack, false},
      {"writable global", writableText, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConstantText(c.text), c.constant) << c.name;
}

// However often a text comes back, and whatever it shares its place in the
// table with, it comes out as AppendMaybeQuoted writes it, constant or not,
// into a string or a line buffer.
TEST(ConstantText, QuotedAsAlways) {
  constexpr std::string_view texts =
      "plain msg=x with spaces \"quoted\" tab\there caf\u00e9 \xff\xfe DEL\x7f a\\b \u2028 end";
  // The 67 bytes give 738 pieces of 1 to 12 bytes, more than the table's 512 slots, so later
  // passes meet evicted entries as well as kept ones.
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t from = 0; from < texts.size(); ++from) {
      // Pieces may start or end inside a multibyte character, which covers invalid UTF-8 too.
      for (size_t size = 1; size <= 12 && from + size <= texts.size(); ++size) {
        std::string_view text = texts.substr(from, size);
        std::string want;
        AppendMaybeQuoted(want, text);
        std::string got = "k=";
        AppendText(got, text);
        ASSERT_EQ(got, "k=" + want) << pass << " at " << from << " of size " << size;
        // This second look-up finds the piece in the first slot of its set, where the call above
        // left it.
        LineBuffer line;
        AppendText(line, text);
        ASSERT_EQ(line.View(), want) << "line buffer, " << pass << " at " << from << " of size " << size;
        // Same bytes in writable memory, so the table is bypassed.
        std::string copy(text), gotCopy;
        AppendText(gotCopy, copy);
        ASSERT_EQ(gotCopy, want) << "copy of " << from << " of size " << size;
      }
    }
  }
}

}  // namespace
}  // namespace platform::slog
