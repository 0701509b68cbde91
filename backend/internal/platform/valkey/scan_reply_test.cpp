// Reading SCAN replies with our reply functions, against hiredis's own
// reader (which keys the reply holds) and formatter (the DEL that names
// them), whether the bytes come at once or one by one.

#include "internal/platform/valkey/scan_reply.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/valkey/connection.h"

namespace platform::valkey {
namespace {

// Lets a unique_ptr free hiredis's C object on every return path, early ones included.
struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
using ReaderPtr = std::unique_ptr<redisReader, ReaderFree>;

// The outcome of a reply: the error text, or "" with the batch filled.
struct Parsed {
  std::string error;
  KeyBatch batch;
};

// Feeds raw to a reader with our functions, step bytes at a time, into
// batch, as the connection does.
std::string parseInto(const std::string& raw, size_t step, KeyBatch& batch, size_t maxElements = 65536) {
  ReplyLimits limits(size_t(512) << 20, maxElements);
  ScanReply scan;
  // hiredis takes a pointer to non-const functions and keeps it, so this is a copy, declared
  // before the reader in order to be destroyed after it.
  redisReplyObjectFunctions functions = ScanReply::kFunctions;
  ReaderPtr reader(redisReaderCreateWithFunctions(&functions));
  // The reply functions are static and find their ScanReply through this pointer, so it has to be
  // set before the first parse.
  reader->privdata = &scan;
  limits.Start();
  // Empties the batch's request and sets its count to zero, which is what allows a caller to pass
  // a batch used before.
  scan.Start(batch, limits);
  void* parsed = nullptr;
  // A null parsed means that hiredis needs more bytes. A finished one points into scan's own
  // roles, not at a redisReply, so there is nothing to free.
  for (size_t at = 0; parsed == nullptr; at += step) {
    if (at < raw.size()) redisReaderFeed(reader.get(), raw.data() + at, std::min(step, raw.size() - at));
    if (redisReaderGetReply(reader.get(), &parsed) != REDIS_OK) {
      // A refused array reaches hiredis as a null object, which it reports as "Out of memory"; the
      // limits know the real reason, so they are asked first.
      return limits.Refused() ? limits.RefusalError().Text() : std::string(reader->errstr);
    }
    // Reached one round after the last bytes were fed, so a truncated reply ends the loop instead
    // of spinning.
    if (parsed == nullptr && at >= raw.size()) return "(incomplete)";
  }
  auto r = scan.Finish();
  // The suffix puts the error's kind into the text, so that a single string comparison checks
  // both.
  return r ? "" : r.error().Text() + (r.error().Is(ErrorKind::Server) ? " (server)" : "");
}

// The keys of a reply as hiredis's own reader finds them.
std::vector<std::string> hiredisKeys(const std::string& raw) {
  ReaderPtr reader(redisReaderCreate());
  redisReaderFeed(reader.get(), raw.data(), raw.size());
  void* parsed = nullptr;
  if (redisReaderGetReply(reader.get(), &parsed) != REDIS_OK || parsed == nullptr) return {"(hiredis failed)"};
  ReplyPtr reply(static_cast<redisReply*>(parsed));
  std::vector<std::string> keys;
  // Takes the second element without a check, so raw must be a well-formed SCAN reply.
  const redisReply* array = reply->element[1];
  // Built from pointer and length, since a key may contain NUL bytes.
  for (size_t i = 0; i < array->elements; ++i) keys.emplace_back(array->element[i]->str, array->element[i]->len);
  return keys;
}

// The expected request, made by hiredis's formatter. argv only points into keys, and the lengths
// beside it keep binary keys whole.
std::string hiredisDel(const std::vector<std::string>& keys) {
  std::vector<const char*> argv{"DEL"};
  std::vector<size_t> lengths{3};
  for (const std::string& k : keys) {
    argv.push_back(k.data());
    lengths.push_back(k.size());
  }
  char* out = nullptr;
  int size = redisFormatCommandArgv(&out, int(argv.size()), argv.data(), lengths.data());
  // Copied before hiredis's buffer is freed on the next line.
  std::string text(out, size_t(size));
  redisFreeCommand(out);
  return text;
}

// Writes the cursor as a bulk string and the keys as an array: "17" and {"a"} give
// "*2\r\n$2\r\n17\r\n*1\r\n$1\r\na\r\n". Nothing is validated, so the tests can also build replies
// with bad cursors.
std::string scanReply(const std::string& cursor, const std::vector<std::string>& keys) {
  std::string out = "*2\r\n$" + std::to_string(cursor.size()) + "\r\n" + cursor + "\r\n*" + std::to_string(keys.size()) + "\r\n";
  for (const auto& k : keys) out += "$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
  return out;
}

std::vector<std::string> numberedKeys(size_t count) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < count; ++i) keys.push_back("key:" + std::to_string(i));
  return keys;
}

TEST(ValkeyScanReplyTest, TakesTheKeysAsHiredisReadsThem) {
  struct Case {
    std::string name, raw;
    uint64_t cursor;
  };
  // The last case sits exactly on the default bound: 2 outer elements and 65534 keys make 65536.
  const Case cases[] = {
      {"no keys", scanReply("0", {}), 0},
      {"two keys", scanReply("17", {"a", "b"}), 17},
      {"binary and empty keys", scanReply("5", {std::string("k\0\r\n", 4), "", "\xff$*\r\n:1"}), 5},
      {"a long key", scanReply("1", {std::string(100000, 'x')}), 1},
      {"the largest cursor", scanReply("18446744073709551615", {"k"}), 18446744073709551615u},
      {"the most keys within the element bound", scanReply("3", numberedKeys(65534)), 3},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> keys = hiredisKeys(c.raw);
    // Once in a single feed and once byte by byte, where parsing stops and resumes inside every
    // length and key.
    for (size_t step : {c.raw.size(), size_t(1)}) {
      KeyBatch batch;
      EXPECT_EQ(parseInto(c.raw, step, batch), "") << c.name << ", " << step << " bytes a time";
      EXPECT_EQ(batch.cursor, c.cursor) << c.name;
      EXPECT_EQ(batch.count, keys.size()) << c.name;
      // Compared inside EXPECT_TRUE, so a mismatch does not print requests of 100000 bytes and
      // more.
      EXPECT_TRUE(batch.request == hiredisDel(keys)) << c.name << ", " << step << " bytes a time";
    }
  }
}

TEST(ValkeyScanReplyTest, RefusesOtherShapesAndPassedBounds) {
  struct Case {
    std::string name, raw, error;
  };
  std::string integers;
  // Enough for one array of 40000, which is within the bound of 65536. A second array of that size
  // passes it, and is refused at its header, so its elements need not follow.
  for (int i = 0; i < 40000; ++i) integers += ":1\r\n";
  // The shape errors come from Finish, after hiredis has parsed the whole reply; the bounds stop
  // the parse midway.
  const Case cases[] = {
      {"error reply", "-NOPERM no scan\r\n", "NOPERM no scan (server)"},
      {"status", "+OK\r\n", "malformed SCAN reply: got status, expected an array"},
      {"nil", "$-1\r\n", "malformed SCAN reply: got nil, expected an array"},
      {"nil array", "*-1\r\n", "malformed SCAN reply: got nil, expected an array"},
      {"no elements", "*0\r\n", "malformed SCAN reply: got 0 elements, expected 2"},
      {"three elements", "*3\r\n$1\r\n0\r\n*0\r\n:1\r\n", "malformed SCAN reply: got 3 elements, expected 2"},
      {"empty cursor", scanReply("", {}), "malformed SCAN reply: the cursor is not an unsigned number"},
      {"cursor beyond 64 bits", scanReply("18446744073709551616", {}),
       "malformed SCAN reply: the cursor is not an unsigned number"},
      {"cursor as a status", "*2\r\n+0\r\n*0\r\n", "malformed SCAN reply: the cursor is not an unsigned number"},
      {"cursor as an array", "*2\r\n*1\r\n$1\r\n0\r\n*0\r\n", "malformed SCAN reply: the cursor is not an unsigned number"},
      {"keys as nil", "*2\r\n$1\r\n0\r\n$-1\r\n", "malformed SCAN reply: the keys are nil, expected an array"},
      {"an error among the keys", "*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n-ERR inside\r\n",
       "malformed SCAN reply: a key is error, expected a string"},
      {"arrays among the keys", "*2\r\n$1\r\n0\r\n*2\r\n*1\r\n*1\r\n$1\r\nz\r\n:1\r\n",
       "malformed SCAN reply: a key is array, expected a string"},
      {"one key past the element bound", scanReply("3", numberedKeys(65535)), "reply of more than 65536 elements"},
      {"arrays past the bound together", "*2\r\n$1\r\n0\r\n*2\r\n*40000\r\n" + integers + "*40000\r\n",
       "reply of more than 65536 elements"},
      {"an array announcing more elements than the largest reply holds", "*2\r\n$1\r\n0\r\n*178956971\r\n",
       "reply larger than 512 MiB"},
      // hiredis's own checks.
      {"a negative count", "*2\r\n$1\r\n0\r\n*-2\r\n", "Multi-bulk length out of range"},
      {"a count beyond 31 bits", "*2\r\n$1\r\n0\r\n*4294967297\r\n", "Multi-bulk length out of range"},
  };
  for (const Case& c : cases) {
    for (size_t step : {c.raw.size(), size_t(1)}) {
      KeyBatch batch;
      EXPECT_EQ(parseInto(c.raw, step, batch), c.error) << c.name << ", " << step << " bytes a time";
      // Start sets the count to zero and Finish fills it only on success, so a refused reply
      // leaves it at 0 even when some keys were already taken.
      EXPECT_EQ(batch.count, 0u) << c.name;
    }
  }
}

// A long reply followed by a short one into the same batch: anything left of the 300 earlier keys
// would show in the count or in the request.
TEST(ValkeyScanReplyTest, ABatchHoldsOnlyTheLastReplysKeys) {
  KeyBatch batch;
  ASSERT_EQ(parseInto(scanReply("9", numberedKeys(300)), 4096, batch), "");
  ASSERT_EQ(parseInto(scanReply("0", {"x", "y"}), 4096, batch), "");
  EXPECT_EQ(batch.cursor, 0u);
  EXPECT_EQ(batch.count, 2u);
  EXPECT_EQ(batch.request, hiredisDel({"x", "y"}));
}

}  // namespace
}  // namespace platform::valkey
