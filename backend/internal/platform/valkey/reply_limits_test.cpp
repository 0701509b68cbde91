// The bounds of a reply: its bytes and its elements, whatever the server
// announces or sends.

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/valkey/valkey.h"
#include "internal/platform/valkey/valkey_test_support.h"
#include "testsupport/resp_script_server.h"

namespace platform::valkey {
namespace {

using namespace std::chrono_literals;
using testsupport::RespScriptServer;

// A bulk string reply of exactly size bytes.
std::string bulkReplyOfSize(size_t size) {
  // The digits of the length count towards the size, so lengths are tried downwards until the
  // whole fits: for 1048576 bytes that is 1048564, with 10 bytes of head and 2 of line end. A size
  // that no length gives must not be asked for, such as 16 (length 9 gives 15, length 10 gives
  // 17).
  for (size_t len = size;; --len) {
    std::string head = "$" + std::to_string(len) + "\r\n";
    if (head.size() + len + 2 == size) return head + std::string(len, 'v') + "\r\n";
  }
}

TEST(ValkeyClientTest, RefusesRepliesBeyondTheLargestSize) {
  constexpr size_t kMax = size_t(1) << 20;
  struct Case {
    std::string name, reply, want;  // want empty: the reply is taken
  };
  // The string one byte longer is refused only once complete, as no earlier read passes 1048576
  // bytes. The endless string and line are stopped by the count of bytes fed. The arrays are
  // refused at their heads: 1048576 / 3 leaves room for 349525 elements, one fewer than the first
  // announces, and the nested one finds 349523 left.
  const Case cases[] = {
      {"string of the largest size", bulkReplyOfSize(kMax), ""},
      {"string one byte longer", bulkReplyOfSize(kMax + 1), "read {addr}: reply larger than 1 MiB"},
      {"string of a huge announced length", RespScriptServer::Endless("$1099511627776\r\n", "v", 0ms),
       "read {addr}: reply larger than 1 MiB"},
      {"array announcing more elements than fit", "*349526\r\n", "read {addr}: reply larger than 1 MiB"},
      {"array that never ends", RespScriptServer::Endless("*2\r\n:0\r\n*1000000000\r\n", ":1\r\n", 0ms),
       "read {addr}: reply larger than 1 MiB"},
      {"line that never ends", RespScriptServer::Endless("-ERR ", "x", 0ms), "read {addr}: reply larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    // The small reply comes first to show that bytes are counted per reply: were its 7 bytes
    // carried over, the string of the largest size would be refused.
    RespScriptServer server({"+PONG\r\n", c.reply});
    Options options = at(server.Address());
    options.maxReplySize = kMax;
    auto conn = dial(options);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
    ASSERT_TRUE(command(**conn, {"PING"})) << c.name;
    // Long enough for the endless replies to reach the size bound first; a time-out would give
    // another error.
    auto reply = command(**conn, {"PING"}, 30s);
    if (c.want.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().Text();
      EXPECT_EQ((*reply)->len, kMax - 12) << c.name;
      continue;
    }
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().Text(), withAddress(c.want, server.Address())) << c.name;
  }
}

// n copies of text.
std::string times(size_t n, const std::string& text) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

TEST(ValkeyClientTest, RefusesRepliesOfTooManyElements) {
  struct Case {
    std::string name, reply;
    size_t maxElements;
    std::string want;  // empty: the reply is taken
  };
  // Elements of outer and inner arrays add up: 2 + 40000 + 40000 passes 65536 and 3 + 4 + 4 passes
  // 10, while 1 + 9 is just 10 and is taken. Each refused reply ends at the head that passes the
  // bound, so the refusal cannot wait for that array's elements.
  const Case cases[] = {
      {"the most elements", "*65536\r\n" + times(65536, ":1\r\n"), 65536, ""},
      {"one element more", "*65537\r\n", 65536, "read {addr}: reply of more than 65536 elements"},
      {"arrays past the bound together", "*2\r\n*40000\r\n" + times(40000, ":1\r\n") + "*40000\r\n", 65536,
       "read {addr}: reply of more than 65536 elements"},
      {"a bound of the options", "*3\r\n*4\r\n:1\r\n:2\r\n:3\r\n:4\r\n*4\r\n", 10,
       "read {addr}: reply of more than 10 elements"},
      {"the most elements the options allow", "*1\r\n*9\r\n" + times(9, "$0\r\n\r\n"), 10, ""},
  };
  for (const Case& c : cases) {
    RespScriptServer server({c.reply});
    Options options = at(server.Address());
    options.maxReplyElements = c.maxElements;
    auto conn = dial(options);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
    auto reply = command(**conn, {"PING"});
    if (c.want.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().Text();
      EXPECT_EQ((*reply)->type, REDIS_REPLY_ARRAY) << c.name;
      continue;
    }
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().Text(), withAddress(c.want, server.Address())) << c.name;
  }
}

}  // namespace
}  // namespace platform::valkey
