#pragma once

// Reading a SCAN reply with hiredis's parser and reply functions of our own:
// the keys go straight into the batch's DEL request as they are parsed, so a
// reply costs no allocation per key and the storage is reused from reply to
// reply. Internal to the valkey package.

#include <hiredis/read.h>

#include <cstdint>
#include <string>

#include "internal/platform/errors/error.h"
#include "internal/platform/valkey/reply_limits.h"
#include "internal/platform/valkey/valkey.h"

namespace platform::valkey {

// The reply functions of one reader, for replies to SCAN. The reader's
// privdata must point at this object while it parses.
class ScanReply {
 public:
  static const redisReplyObjectFunctions kFunctions;

  // Starts a reply whose keys go into batch, counted against limits; both
  // must outlive the parse.
  void Start(KeyBatch& batch, ReplyLimits& limits);

  // Once hiredis has parsed the whole reply: fills the batch when the reply
  // is a cursor and an array of strings. An error reply is an error of kind
  // Server with the server's text, any other shape "malformed SCAN reply:
  // ...".
  Result<> Finish();

 private:
  // What a parsed element is, as the object hiredis keeps for it.
  enum class Role : char { Top, Keys, Other };

  static void* createString(const redisReadTask* task, char* str, size_t len);
  static void* createArray(const redisReadTask* task, int elements);
  static void* createInteger(const redisReadTask* task, long long value);
  static void* createNil(const redisReadTask* task);
  static void freeObject(void*) {}

  // Notes an element of the given type and gives the object for it.
  void* take(const redisReadTask& task, int type, const char* str, size_t len);
  // Counts an array against the limits, notes it and gives the object for
  // it; null when it passes them.
  void* array(const redisReadTask& task, int elements);
  void* object(Role role) { return &roles_[static_cast<int>(role)]; }
  Role roleOf(const redisReadTask* parent) const;

  KeyBatch* batch_ = nullptr;
  ReplyLimits* limits_ = nullptr;
  char roles_[3] = {};
  int topType_ = 0, keysType_ = 0, badKeyType_ = 0;  // hiredis's type codes; 0: none seen
  int topElements_ = 0;
  bool cursorValid_ = false;
  uint64_t cursor_ = 0;
  size_t keys_ = 0;
  std::string errorText_;  // of an error reply
};

}  // namespace platform::valkey
