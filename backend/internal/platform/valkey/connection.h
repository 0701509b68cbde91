#pragma once

// One connection to the server: a stream and hiredis's reader of the replies
// that arrive on it. Internal to the valkey package.

#include <hiredis/hiredis.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/valkey/reply_limits.h"
#include "internal/platform/valkey/scan_reply.h"
#include "internal/platform/valkey/stream.h"
#include "internal/platform/valkey/valkey.h"

namespace platform::valkey {

// The short name of a hiredis reply type (REDIS_REPLY_STRING...) for error
// texts: "string", "status", "integer", "nil", "array" or "error".
const char* ReplyTypeName(int hiredisType);

// Frees a reply tree that hiredis built.
struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

class Connection {
 public:
  Connection(std::unique_ptr<Stream> stream, std::string address, const Options& options);
  // The reader keeps the connection's address.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the command of args and reads its whole reply by the deadline;
  // an error reply is a reply too. Fails with "reply larger than N MiB" or
  // "reply of more than N elements" for a reply beyond the bounds.
  Result<ReplyPtr> Command(std::span<const std::string_view> args, Deadline deadline);

  // Sends SCAN cursor MATCH pattern COUNT count and reads the reply into
  // batch by the deadline. Fails as Command does, with the server's error
  // reply (kind Server), and as ScanReply::Finish does for another shape.
  Result<> Scan(uint64_t cursor, std::string_view pattern, unsigned count, KeyBatch& batch, Deadline deadline);

  // Sends the DEL of batch (at least one key) and reads its reply by the
  // deadline. Fails as Command does.
  Result<ReplyPtr> Delete(const KeyBatch& batch, Deadline deadline);

  // Whether a command failed before its reply was read whole (time-out,
  // lost connection, protocol error, a bound passed): the state of the
  // connection is unknown then and it must not be used again.
  bool Broken() const { return broken_; }

 private:
  static constexpr size_t kReadSize = 16384;

  struct ReaderDeleter {
    void operator()(redisReader* reader) const { redisReaderFree(reader); }
  };

  // hiredis's createArray for the reader, which first counts the array
  // against the limits of the reply.
  static void* createArray(const redisReadTask* task, int elements);

  // Sends request and reads one reply with the reader's functions as they
  // are set, by the deadline: the object that they made for it. Any failure
  // leaves the connection broken.
  Result<void*> roundTrip(std::string_view request, Deadline deadline);
  Result<void*> exchange(std::string_view request, Deadline deadline);
  // roundTrip with hiredis's reply tree.
  Result<ReplyPtr> replyTree(std::string_view request, Deadline deadline);
  // Bytes fed to the reader that it has not parsed yet.
  size_t unparsed() const { return reader_->len - reader_->pos; }
  std::unexpected<Error> readError(Error cause) const;

  std::unique_ptr<Stream> stream_;
  std::string address_;
  ReplyLimits limits_;
  std::unique_ptr<redisReader, ReaderDeleter> reader_;
  const redisReplyObjectFunctions* defaults_ = nullptr;  // hiredis's own
  redisReplyObjectFunctions treeFunctions_{};  // hiredis's own but createArray
  redisReplyObjectFunctions scanFunctions_ = ScanReply::kFunctions;
  ScanReply scanReply_;
  std::string request_;  // the request being sent; its storage is reused
  bool broken_ = false;
  std::array<char, kReadSize> in_;
};

// Dials the server, performs the TLS handshake when configured and
// authenticates, all by the deadline.
Result<std::unique_ptr<Connection>> Dial(const Options& options, Deadline deadline);

}  // namespace platform::valkey
