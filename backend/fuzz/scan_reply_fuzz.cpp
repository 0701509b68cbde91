// Reading SCAN replies with the client's own reply functions, against
// hiredis's own reader building its reply tree from the same bytes in the
// same pieces: both fail alike on what is no protocol, both wait alike for
// what is not whole yet, a reply past the element bound is refused, and any
// other whole reply gives the same cursor and keys (the DEL request
// byte for byte as hiredis's formatter writes it) or the same complaint
// about its shape.
//
// Input: one byte, the size of the pieces fed (1 to 256), then the bytes
// of the reply.

#include <hiredis/hiredis.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/platform/valkey/connection.h"
#include "internal/platform/valkey/scan_reply.h"

namespace {

using fuzz::Check;
using namespace platform::valkey;

constexpr size_t kMaxElements = 64;

// hiredis makes room for every element an array announces: the oracle
// refuses what would not fit in memory (reported as "Out of memory"), far
// beyond the client's bound, which refuses it first.
redisReplyObjectFunctions oracleFunctions() {
  std::unique_ptr<redisReader, void (*)(redisReader*)> plain(redisReaderCreate(), redisReaderFree);
  redisReplyObjectFunctions functions = *plain->fn;
  static void* (*createArray)(const redisReadTask*, int) = functions.createArray;
  functions.createArray = [](const redisReadTask* task, int elements) -> void* {
    return elements > 100000 ? nullptr : createArray(task, elements);
  };
  return functions;
}

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// What a reader made of the bytes: an error, nothing whole yet, or a reply.
struct Outcome {
  enum class Kind { Error, Incomplete, Reply } kind = Kind::Incomplete;
  std::string error;
};

Outcome feed(redisReader* reader, std::string_view bytes, size_t step, void** parsed) {
  for (size_t at = 0; at < bytes.size(); at += step) {
    if (redisReaderFeed(reader, bytes.data() + at, std::min(step, bytes.size() - at)) != REDIS_OK) break;
    if (redisReaderGetReply(reader, parsed) != REDIS_OK) return {Outcome::Kind::Error, reader->errstr};
    if (*parsed != nullptr) return {Outcome::Kind::Reply, ""};
  }
  return {};
}

size_t elementsOf(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY) return 0;
  size_t n = r.elements;
  for (size_t i = 0; i < r.elements; ++i) n += elementsOf(*r.element[i]);
  return n;
}

std::string typeName(const redisReply& r) { return ReplyTypeName(r.type); }

// The shape a SCAN reply must have, read from hiredis's tree: "" and the
// batch filled, or the complaint.
std::string expectedShape(const redisReply& top, KeyBatch& want) {
  const std::string bad = "malformed SCAN reply: ";
  if (top.type == REDIS_REPLY_ERROR) return std::string(top.str, top.len) + " (server)";
  if (top.type != REDIS_REPLY_ARRAY) return bad + "got " + typeName(top) + ", expected an array";
  if (top.elements != 2) return bad + "got " + std::to_string(top.elements) + " elements, expected 2";
  const redisReply& cursor = *top.element[0];
  auto [end, ec] = std::from_chars(cursor.str, cursor.str + cursor.len, want.cursor);
  if (cursor.type != REDIS_REPLY_STRING || cursor.len == 0 || ec != std::errc() || end != cursor.str + cursor.len) {
    return bad + "the cursor is not an unsigned number";
  }
  const redisReply& keys = *top.element[1];
  if (keys.type != REDIS_REPLY_ARRAY) return bad + "the keys are " + typeName(keys) + ", expected an array";
  std::vector<const char*> argv{"DEL"};
  std::vector<size_t> lengths{3};
  for (size_t i = 0; i < keys.elements; ++i) {
    const redisReply& key = *keys.element[i];
    if (key.type != REDIS_REPLY_STRING) return bad + "a key is " + typeName(key) + ", expected a string";
    argv.push_back(key.str);
    lengths.push_back(key.len);
  }
  char* request = nullptr;
  int size = redisFormatCommandArgv(&request, int(argv.size()), argv.data(), lengths.data());
  Check(size >= 0, "hiredis formats the DEL");
  want.request.assign(request, size_t(size));
  redisFreeCommand(request);
  want.count = keys.elements;
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = size_t(data[0]) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  static redisReplyObjectFunctions bounded = oracleFunctions();
  std::unique_ptr<redisReader, ReaderFree> oracle(redisReaderCreateWithFunctions(&bounded));
  void* tree = nullptr;
  Outcome want = feed(oracle.get(), bytes, step, &tree);
  std::unique_ptr<redisReply, ReplyDeleter> treeOwner(static_cast<redisReply*>(tree));

  ReplyLimits limits(size_t(1) << 20, kMaxElements);
  ScanReply scan;
  redisReplyObjectFunctions functions = ScanReply::kFunctions;
  std::unique_ptr<redisReader, ReaderFree> reader(redisReaderCreateWithFunctions(&functions));
  reader->privdata = &scan;
  KeyBatch batch;
  limits.Start();
  scan.Start(batch, limits);
  void* mark = nullptr;
  Outcome got = feed(reader.get(), bytes, step, &mark);

  const std::string tooMany = "reply of more than " + std::to_string(kMaxElements) + " elements";
  if (got.kind == Outcome::Kind::Error && limits.Refused()) {
    // An array announcing more than the largest reply could hold is refused
    // as too large, whatever the element bound.
    std::string refusal = limits.RefusalError().Text();
    Check(refusal == tooMany || refusal == "reply larger than 1 MiB", "a bound is named");
    Check(want.kind != Outcome::Kind::Reply || elementsOf(*treeOwner) > kMaxElements,
          "a reply within the bound is refused");
    return 0;
  }
  Check(got.kind == want.kind, "both readers end alike");
  if (got.kind == Outcome::Kind::Error) Check(got.error == want.error, "both readers fail alike");
  if (got.kind != Outcome::Kind::Reply) return 0;
  Check(elementsOf(*treeOwner) <= kMaxElements, "a reply past the bound is taken");

  KeyBatch expected;
  std::string shape = expectedShape(*treeOwner, expected);
  auto r = scan.Finish();
  std::string complaint = r ? "" : r.error().Text() + (r.error().Is(platform::ErrorKind::Server) ? " (server)" : "");
  Check(complaint == shape, "the same complaint about the reply's shape");
  if (!shape.empty()) {
    Check(batch.count == 0, "a refused reply leaves no keys");
    return 0;
  }
  Check(batch.cursor == expected.cursor, "the same cursor");
  Check(batch.count == expected.count, "the same number of keys");
  Check(batch.request == expected.request, "the DEL as hiredis formats it");
  return 0;
}
