#include "internal/platform/valkey/scan_reply.h"

#include <hiredis/hiredis.h>

#include <charconv>

#include "internal/platform/valkey/connection.h"
#include "internal/platform/valkey/request.h"

namespace platform::valkey {

const redisReplyObjectFunctions ScanReply::kFunctions = {
    ScanReply::createString, ScanReply::createArray, ScanReply::createInteger, ScanReply::createNil,
    ScanReply::freeObject,
};

namespace {

ScanReply& self(const redisReadTask* task) { return *static_cast<ScanReply*>(task->privdata); }

std::unexpected<Error> malformed(const std::string& what) { return Fail("malformed SCAN reply: " + what); }

std::string nameOf(int hiredisType) { return ReplyTypeName(hiredisType); }

// Runs a reply function's body, which may allocate: no exception may pass
// through hiredis, so a failed allocation gives hiredis no object, which it
// reports as "Out of memory".
template <class Body>
void* guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return nullptr;
  }
}

bool parseCursor(std::string_view text, uint64_t& cursor) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cursor);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void ScanReply::Start(KeyBatch& batch, ReplyLimits& limits) {
  batch_ = &batch;
  limits_ = &limits;
  batch.cursor = 0;
  batch.count = 0;
  batch.request.clear();
  topType_ = keysType_ = badKeyType_ = 0;
  topElements_ = 0;
  cursorValid_ = false;
  cursor_ = 0;
  keys_ = 0;
}

ScanReply::Role ScanReply::roleOf(const redisReadTask* parent) const {
  if (parent->obj == &roles_[static_cast<int>(Role::Top)]) return Role::Top;
  if (parent->obj == &roles_[static_cast<int>(Role::Keys)]) return Role::Keys;
  return Role::Other;
}

// Only the reply's own shape is noted: its type, its cursor, the type of
// its second element and the keys in it. Whatever lies deeper is parsed
// and counted against the limits, but not kept.
void* ScanReply::take(const redisReadTask& task, int type, const char* str, size_t len) {
  if (task.parent == nullptr) {
    topType_ = type;
    if (type == REDIS_REPLY_ERROR) errorText_.assign(str, len);
    return object(Role::Other);
  }
  switch (roleOf(task.parent)) {
    case Role::Top:
      if (task.idx == 0) {
        cursorValid_ = type == REDIS_REPLY_STRING && parseCursor(std::string_view(str, len), cursor_);
      } else if (task.idx == 1) {
        keysType_ = type;
      }
      break;
    case Role::Keys:
      if (type == REDIS_REPLY_STRING) {
        AppendBulk(batch_->request, std::string_view(str, len));
        ++keys_;
      } else if (badKeyType_ == 0) {
        badKeyType_ = type;
      }
      break;
    case Role::Other: break;
  }
  return object(Role::Other);
}

void* ScanReply::createString(const redisReadTask* task, char* str, size_t len) {
  return guarded([&] { return self(task).take(*task, task->type, str, len); });
}

void* ScanReply::createInteger(const redisReadTask* task, long long) {
  return guarded([&] { return self(task).take(*task, REDIS_REPLY_INTEGER, nullptr, 0); });
}

void* ScanReply::createNil(const redisReadTask* task) {
  return guarded([&] { return self(task).take(*task, REDIS_REPLY_NIL, nullptr, 0); });
}

void* ScanReply::createArray(const redisReadTask* task, int elements) {
  return guarded([&] { return self(task).array(*task, elements); });
}

void* ScanReply::array(const redisReadTask& task, int elements) {
  // Refused before hiredis goes on: the reader stops with an error.
  if (!limits_->TakeArray(elements)) return nullptr;
  if (task.parent == nullptr) {
    topType_ = REDIS_REPLY_ARRAY;
    topElements_ = elements;
    return object(Role::Top);
  }
  if (roleOf(task.parent) == Role::Top && task.idx == 1) {
    keysType_ = REDIS_REPLY_ARRAY;
    // The keys will follow the head of their DEL.
    AppendArrayHeader(batch_->request, size_t(elements) + 1);
    AppendBulk(batch_->request, "DEL");
    return object(Role::Keys);
  }
  return take(task, REDIS_REPLY_ARRAY, nullptr, 0);
}

Result<> ScanReply::Finish() {
  if (topType_ == REDIS_REPLY_ERROR) return Fail(errorText_, ErrorKind::Server);
  if (topType_ != REDIS_REPLY_ARRAY) return malformed("got " + nameOf(topType_) + ", expected an array");
  if (topElements_ != 2) return malformed("got " + std::to_string(topElements_) + " elements, expected 2");
  if (!cursorValid_) return malformed("the cursor is not an unsigned number");
  if (keysType_ != REDIS_REPLY_ARRAY) return malformed("the keys are " + nameOf(keysType_) + ", expected an array");
  if (badKeyType_ != 0) return malformed("a key is " + nameOf(badKeyType_) + ", expected a string");
  batch_->cursor = cursor_;
  batch_->count = keys_;
  return {};
}

}  // namespace platform::valkey
