#include "internal/util/cache/count.h"

#include <charconv>
#include <string>

#include "internal/util/cache/cache_internal.h"

namespace cache {

using platform::Fail;
using platform::Result;
using platform::valkey::Reply;

namespace {

// The next cursor of a SCAN reply and the size of its batch, or why the
// reply is not the pair of a decimal cursor and an array of string keys.
Result<std::pair<uint64_t, size_t>> readCursorAndCount(const Reply& reply) {
  const bool pair = reply.type == Reply::Type::Array && reply.elements.size() == 2;
  if (!pair) return Fail("malformed SCAN reply: expected an array of a cursor and the keys");
  const std::string& text = reply.elements[0].text;
  uint64_t cursor = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cursor);
  if (reply.elements[0].type != Reply::Type::String || text.empty() || ec != std::errc() ||
      end != text.data() + text.size()) {
    return Fail("malformed SCAN reply: the cursor is not an unsigned number");
  }
  const Reply& keys = reply.elements[1];
  if (keys.type != Reply::Type::Array) return Fail("malformed SCAN reply: the keys are not an array");
  for (const Reply& key : keys.elements) {
    if (key.type != Reply::Type::String) return Fail("malformed SCAN reply: a key is not a string");
  }
  return std::pair{cursor, keys.elements.size()};
}

}  // namespace

Result<uint64_t> countKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit) {
  uint64_t cursor = 0;
  uint64_t count = 0;
  do {
    const std::string scan[] = {"SCAN", std::to_string(cursor), "MATCH", "*", "COUNT", "100"};
    auto reply = client.Do(scan, scanLimit);
    if (!reply) return Fail(reply.error());
    auto batch = readCursorAndCount(*reply);
    if (!batch) return Fail(batch.error());
    cursor = batch->first;
    count += batch->second;
  } while (cursor != 0);
  return count;
}

Result<uint64_t> CountAllKeys() {
  auto client = getCache();
  if (!client) return Fail(client.error());
  return countKeys(**client, scanTimeout);
}

}  // namespace cache
