#include "internal/util/cache/count.h"

#include <charconv>
#include <string>

#include "internal/platform/process/signals.h"
#include "internal/util/cache/cache_internal.h"

namespace cache {

using platform::Fail;
using platform::Result;
using platform::valkey::Reply;
using platform::valkey::TypeName;

namespace {

std::unexpected<platform::Error> malformed(const std::string& what) { return Fail("malformed SCAN reply: " + what); }

// The next cursor of a SCAN reply and the size of its batch; a reply that
// is not a decimal cursor and an array of string keys fails with the very
// text the clearing gives for it.
Result<std::pair<uint64_t, size_t>> readCursorAndCount(const Reply& reply) {
  if (reply.type != Reply::Type::Array) return malformed(std::string("got ") + TypeName(reply.type) + ", expected an array");
  if (reply.elements.size() != 2) return malformed("got " + std::to_string(reply.elements.size()) + " elements, expected 2");
  const Reply& first = reply.elements[0];
  uint64_t cursor = 0;
  const char* last = first.text.data() + first.text.size();
  auto [end, ec] = std::from_chars(first.text.data(), last, cursor);
  if (first.type != Reply::Type::String || first.text.empty() || ec != std::errc() || end != last) {
    return malformed("the cursor is not an unsigned number");
  }
  const Reply& keys = reply.elements[1];
  if (keys.type != Reply::Type::Array) return malformed(std::string("the keys are ") + TypeName(keys.type) + ", expected an array");
  for (const Reply& key : keys.elements) {
    if (key.type != Reply::Type::String) return malformed(std::string("a key is ") + TypeName(key.type) + ", expected a string");
  }
  return std::pair{cursor, keys.elements.size()};
}

}  // namespace

Result<uint64_t> countKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit) {
  uint64_t cursor = 0;
  uint64_t count = 0;
  do {
    if (platform::process::Interrupted()) return Fail(platform::process::InterruptedError());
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
