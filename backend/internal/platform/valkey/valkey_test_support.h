#pragma once

// Shared by the client's tests.

#include <hiredis/hiredis.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/valkey/connection.h"
#include "internal/platform/valkey/request.h"
#include "internal/platform/valkey/valkey.h"

namespace platform::valkey {

// Options for a plain TCP connection to address; AUTH only with a password.
inline Options at(const std::string& address, const std::string& username = "", const std::string& password = "") {
  Options options;
  options.address = address;
  options.username = username;
  options.password = password;
  return options;
}

// Replaces every "{addr}" in text by addr.
inline std::string withAddress(std::string text, const std::string& addr) {
  for (size_t at = text.find("{addr}"); at != std::string::npos; at = text.find("{addr}")) text.replace(at, 6, addr);
  return text;
}

// A reply tree in one line: strings quoted, statuses bare, errors as
// (error ...), arrays in brackets.
inline std::string describe(const redisReply& r) {
  const std::string text = r.str == nullptr ? std::string() : std::string(r.str, r.len);
  switch (r.type) {
    case REDIS_REPLY_STRING: return "\"" + text + "\"";
    case REDIS_REPLY_STATUS: return text;
    case REDIS_REPLY_ERROR: return "(error " + text + ")";
    case REDIS_REPLY_INTEGER: return std::to_string(r.integer);
    case REDIS_REPLY_NIL: return "nil";
    case REDIS_REPLY_ARRAY: {
      std::string out = "[";
      for (size_t i = 0; i < r.elements; ++i) out += (i ? ", " : "") + describe(*r.element[i]);
      return out + "]";
    }
  }
  return "?";
}

// Dials as the client does, by a deadline limit from now.
inline Result<std::unique_ptr<Connection>> dial(const Options& options,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return Dial(options, Clock::now() + limit);
}

// Sends the command of args on conn and reads its reply, by a deadline
// limit from now.
inline Result<ReplyPtr> command(Connection& conn, std::initializer_list<std::string_view> args,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return conn.Command(std::vector<std::string_view>(args), Clock::now() + limit);
}

// A batch naming keys, as a SCAN reply would have filled it.
inline KeyBatch batchOf(std::initializer_list<std::string_view> keys) {
  std::vector<std::string_view> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  KeyBatch batch;
  batch.count = keys.size();
  FormatCommand(batch.request, args);
  return batch;
}

}  // namespace platform::valkey
