#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/process/signals.h"
#include "internal/util/cache/cache_internal.h"

namespace cache {

using platform::Fail;
using platform::Result;
using platform::valkey::Reply;
using platform::valkey::TypeName;

namespace {

constexpr const char* scanPattern = "*";
constexpr const char* scanBatchSize = "100";

struct ScanBatch {
  uint64_t cursor = 0;
  std::vector<std::string> keys;
};

std::unexpected<platform::Error> malformed(const std::string& what) { return Fail("malformed SCAN reply: " + what); }

// Reads a SCAN reply: an array of the next cursor (a decimal text) and the
// array of keys.
Result<ScanBatch> readScanReply(Reply reply) {
  if (reply.type != Reply::Type::Array) return malformed(std::string("got ") + TypeName(reply.type) + ", expected an array");
  if (reply.elements.size() != 2) {
    return malformed("got " + std::to_string(reply.elements.size()) + " elements, expected 2");
  }
  ScanBatch batch;
  const Reply& cursor = reply.elements[0];
  const char* end = cursor.text.data() + cursor.text.size();
  auto [ptr, ec] = std::from_chars(cursor.text.data(), end, batch.cursor);
  if (cursor.type != Reply::Type::String || cursor.text.empty() || ec != std::errc() || ptr != end) {
    return malformed("the cursor is not an unsigned number");
  }
  Reply& keys = reply.elements[1];
  if (keys.type != Reply::Type::Array) return malformed(std::string("the keys are ") + TypeName(keys.type) + ", expected an array");
  batch.keys.reserve(keys.elements.size());
  for (Reply& key : keys.elements) {
    if (key.type != Reply::Type::String) return malformed(std::string("a key is ") + TypeName(key.type) + ", expected a string");
    batch.keys.push_back(std::move(key.text));
  }
  return batch;
}

}  // namespace

platform::valkey::Options clientOptions(const config::EnvVariables& env) {
  platform::valkey::Options options;
  options.address = env.ValkeyHost + ":" + env.ValkeyPort;
  options.username = env.ValkeyUsername;
  options.password = env.ValkeyPassword;
  if (env.ValkeyIsSsl) options.tls = platform::valkey::TlsOptions{env.ValkeyHost};
  return options;
}

Result<> clearAllKeys(platform::valkey::Client& client, std::chrono::milliseconds scanLimit,
                      std::chrono::milliseconds delLimit) {
  uint64_t cursor = 0;
  for (;;) {
    if (platform::process::Interrupted()) return Fail(platform::process::InterruptedError());
    const std::string scan[] = {"SCAN", std::to_string(cursor), "MATCH", scanPattern, "COUNT", scanBatchSize};
    auto reply = client.Do(scan, scanLimit);
    if (!reply) return Fail(reply.error());
    auto batch = readScanReply(std::move(*reply));
    if (!batch) return Fail(batch.error());
    if (!batch->keys.empty()) {
      std::vector<std::string> del;
      del.reserve(batch->keys.size() + 1);
      del.push_back("DEL");
      for (std::string& key : batch->keys) del.push_back(std::move(key));
      // A DEL that fails leaves its keys behind: clearing must not report
      // success then. A DEL that deletes nothing (the keys went already) is fine.
      if (auto r = client.Do(del, delLimit); !r) return Fail(r.error());
    }
    cursor = batch->cursor;
    if (cursor == 0) return {};
  }
}

}  // namespace cache
