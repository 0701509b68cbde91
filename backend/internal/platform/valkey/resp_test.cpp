// The framing of replies as their bytes arrive in pieces of any size.

#include "internal/platform/valkey/resp.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::valkey {
namespace {

// Far above the size of the replies below, so none of them fails for being too large.
constexpr size_t kMax = size_t(1) << 20;

TEST(ReplyFramerTest, FindsTheSameEndHoweverTheBytesAreSplit) {
  // Among them are a string with "\r\n" inside, one with a lone "\r", and nested arrays where the
  // last element closes two levels at once.
  const std::string replies[] = {
      "+OK\r\n",
      "-ERR boom\r\n",
      ":-42\r\n",
      "$-1\r\n",
      "$0\r\n\r\n",
      "$5\r\nab\r\nc\r\n",
      "*-1\r\n",
      "*0\r\n",
      "*2\r\n$2\r\n17\r\n*3\r\n$1\r\na\r\n$4\r\nb\r\rc\r\n$0\r\n\r\n",
      "*3\r\n*1\r\n*0\r\n:1\r\n*2\r\n+x\r\n-y\r\n",
  };
  for (const std::string& reply : replies) {
    // With the start of the next reply behind it, which must not count.
    const std::string bytes = reply + "+NEXT\r\n";
    for (size_t split = 0; split <= reply.size(); ++split) {
      ReplyFramer framer(kMax);
      // With split at the full size the first call is left out, so the framer sees everything in
      // one call. Split 0 passes an empty buffer, which counts as incomplete.
      if (split < reply.size()) {
        auto first = framer.Scan(std::string_view(bytes).substr(0, split));
        ASSERT_TRUE(first) << reply << " split at " << split << ": " << first.error().Text();
        EXPECT_EQ(*first, 0u) << reply << " split at " << split;
      }
      auto whole = framer.Scan(bytes);
      ASSERT_TRUE(whole) << reply << " split at " << split << ": " << whole.error().Text();
      EXPECT_EQ(*whole, reply.size()) << reply << " split at " << split;
    }
    ReplyFramer byteByByte(kMax);
    size_t end = 0;
    // Each call passes the same bytes plus one, so the framer has to resume inside a length,
    // inside a string and between "\r" and "\n".
    for (size_t n = 1; n <= bytes.size() && end == 0; ++n) end = byteByByte.Scan(std::string_view(bytes).substr(0, n)).value();
    EXPECT_EQ(end, reply.size()) << reply << " byte by byte";
  }
}

TEST(ReplyFramerTest, RefusesBytesOfNoProtocol) {
  struct Case {
    std::string bytes, error;
  };
  // The nesting case opens nine arrays, one more than the limit. In "$3\r\nabcd\r\n" the two bytes
  // after "abc" are "d\r", which is no terminator.
  const Case cases[] = {
      {"HTTP/1.1 400\r\n", "Protocol error, got \"H\" as reply type byte"},
      {"\n\r\n", "Protocol error, got \"\\n\" as reply type byte"},
      {":12x\r\n", "Protocol error, bad integer value"},
      {":99999999999999999999\r\n", "Protocol error, bad integer value"},
      {":\r\n", "Protocol error, bad integer value"},
      {"$-2\r\n", "Protocol error, bad bulk string length"},
      {"$+1\r\na\r\n", "Protocol error, bad bulk string length"},
      {"$3\r\nabcd\r\n", "Protocol error, bad bulk string terminator"},
      {"*two\r\n", "Protocol error, bad multi-bulk length"},
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", "Protocol error, arrays nested too deep"},
      {"*2\r\n:1\r\n?\r\n", "Protocol error, got \"?\" as reply type byte"},
  };
  for (const Case& c : cases) {
    ReplyFramer framer(kMax);
    auto got = framer.Scan(c.bytes);
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(got.error().Text(), c.error) << c.bytes;
  }
  // Eight levels are still fine.
  ReplyFramer framer(kMax);
  // Eight array headers of 4 bytes and an integer of 4 make 36.
  EXPECT_EQ(framer.Scan("*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n").value(), 36u);
}

}  // namespace
}  // namespace platform::valkey
