// The request format against hiredis's own formatter, byte for byte.

#include "internal/platform/valkey/request.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform::valkey {
namespace {

// What hiredis makes of args.
std::string hiredisFormat(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* out = nullptr;
  int size = redisFormatCommandArgv(&out, int(argv.size()), argv.data(), lengths.data());
  if (size < 0) return "(hiredis failed)";
  std::string text(out, size_t(size));
  redisFreeCommand(out);
  return text;
}

std::string ours(const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  std::string out = "left over from the last request";
  FormatCommand(out, views);
  return out;
}

TEST(ValkeyRequestTest, FormatsAsHiredisDoes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"one argument", {"PING"}},
      {"scan", {"SCAN", "18446744073709551615", "MATCH", "*", "COUNT", "100"}},
      {"empty argument", {""}},
      {"empty among others", {"DEL", "", "a", ""}},
      {"binary bytes", {"SET", std::string("k\0\r\n", 4), "\xff\xfe\x80 \"$*"}},
      {"line breaks that look like the format", {"*2\r\n$3\r\nDEL\r\n", "$1\r\n"}},
  };
  // Lengths around each change in the number of digits, and the largest
  // that this test can afford to allocate whole.
  for (size_t length : {size_t(9), size_t(10), size_t(99), size_t(100), size_t(999), size_t(1000), size_t(65535),
                        size_t(65536), size_t(1) << 20, size_t(9999999), size_t(10000000), size_t(16) << 20}) {
    cases.push_back({"argument of " + std::to_string(length) + " bytes", {"SET", std::string(length, 'v')}});
  }
  for (size_t count : {size_t(9), size_t(10), size_t(99), size_t(100), size_t(65537), size_t(1000000)}) {
    cases.push_back({std::to_string(count) + " arguments", std::vector<std::string>(count, "k")});
  }
  for (const Case& c : cases) {
    std::string want = hiredisFormat(c.args);
    std::string got = ours(c.args);
    // Whole, the longest requests are too long to print.
    EXPECT_TRUE(got == want) << c.name << ": got " << got.substr(0, 64) << "..., want " << want.substr(0, 64) << "...";
  }
}

// Lengths up to the largest reply and beyond, too large for hiredis's
// formatter to copy in a test: the heads alone, against the decimal form
// that hiredis writes with printf's %zu.
TEST(ValkeyRequestTest, WritesTheHeadsOfLargeLengths) {
  const size_t lengths[] = {99999999, 100000000, (size_t(512) << 20) - 1, size_t(512) << 20,
                            size_t(1) << 32, SIZE_MAX};
  for (size_t length : lengths) {
    char want[32];
    std::snprintf(want, sizeof want, "$%zu\r\n", length);
    std::string bulk = "before";
    AppendBulkHeader(bulk, length);
    EXPECT_EQ(bulk, "before" + std::string(want)) << length;
    std::snprintf(want, sizeof want, "*%zu\r\n", length);
    std::string array;
    AppendArrayHeader(array, length);
    EXPECT_EQ(array, want) << length;
  }
}

}  // namespace
}  // namespace platform::valkey
