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
#include "internal/platform/valkey/stream.h"
#include "internal/platform/valkey/valkey.h"

namespace platform::valkey {

class Connection {
 public:
  Connection(std::unique_ptr<Stream> stream, std::string address, size_t maxReplySize);
  // The reader keeps the connection's address.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the command of the arguments argv (argvLen[i] bytes at argv[i])
  // and reads its whole reply by the deadline; an error reply is a reply
  // too. Fails with "reply larger than N MiB" for a reply beyond the
  // largest size. After a failure the connection must not be used again.
  Result<ReplyPtr> Command(std::span<const char* const> argv, std::span<const size_t> argvLen, Deadline deadline);

 private:
  static constexpr size_t kReadSize = 16384;

  struct ReaderDeleter {
    void operator()(redisReader* reader) const { redisReaderFree(reader); }
  };

  // hiredis's createArray for the reader, which refuses an array that
  // announces more elements than the largest reply could hold.
  static void* createArray(const redisReadTask* task, int elements);

  Result<ReplyPtr> roundTrip(std::string_view request, Deadline deadline);
  // Bytes fed to the reader that it has not parsed yet.
  size_t unparsed() const { return reader_->len - reader_->pos; }
  std::unexpected<Error> readError(Error cause) const;
  std::unexpected<Error> tooLarge() const;

  std::unique_ptr<Stream> stream_;
  std::string address_;
  size_t maxReplySize_;
  std::unique_ptr<redisReader, ReaderDeleter> reader_;
  const redisReplyObjectFunctions* defaults_ = nullptr;  // hiredis's own
  redisReplyObjectFunctions functions_{};  // hiredis's own but createArray
  bool arrayRefused_ = false;
  std::array<char, kReadSize> in_;
};

// Dials the server, performs the TLS handshake when configured and
// authenticates, all by the deadline.
Result<std::unique_ptr<Connection>> Dial(const Options& options, Deadline deadline);

}  // namespace platform::valkey
