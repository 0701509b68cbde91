#pragma once

// The server's published request format (RESP2): requests encoded, replies
// framed as their bytes arrive and decoded in place. Internal to the valkey
// package.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/valkey/valkey.h"

namespace platform::valkey {

// Appends the request for args, an array of bulk strings, to out.
void AppendRequest(std::string& out, std::span<const std::string> args);

// Finds where the reply at the start of a growing buffer ends. Each call
// goes on where the last one stopped, so a reply costs time in proportion to
// its bytes however they are split.
class ReplyFramer {
 public:
  explicit ReplyFramer(size_t maxReplySize) : maxReplySize_(maxReplySize) {}

  // Starts on a new reply.
  void Reset();

  // buf holds every byte received since Reset, the reply at its start (the
  // same bytes as at the last call, perhaps more of them). Returns the size
  // of the complete reply, or 0 while it is incomplete. Fails on bytes of no
  // protocol, and with "reply larger than N MiB" as soon as the reply is
  // known to exceed the largest size.
  Result<size_t> Scan(std::string_view buf);

 private:
  std::unexpected<Error> tooLarge() const;
  Result<size_t> incomplete(std::string_view buf) const;
  // Where the "\r\n" that ends the line of the element at next_ starts, the
  // search going on where it stopped; npos while it has not arrived.
  size_t lineEnd(std::string_view buf);
  // The end of the element at next_ (not an array with elements), whose
  // line holds the number n if any and ends before after; 0 while the bytes
  // of a string are still coming.
  Result<size_t> elementEnd(std::string_view buf, std::optional<long long> n, size_t after) const;

  size_t maxReplySize_;
  size_t next_ = 0;      // start of the first element not yet complete
  size_t searched_ = 0;  // how far its line has been searched for its end
  std::vector<int64_t> open_;  // elements still to come in each open array, innermost last
};

// The reply in buf, which holds one complete reply as ReplyFramer found it.
Reply DecodeReply(std::string_view buf);

// Reads the SCAN reply in buf (one complete reply as ReplyFramer found it)
// into batch. An error reply fails with its text, of kind Server; a reply
// that is not a cursor and an array of strings fails with "malformed SCAN
// reply: ...".
Result<> DecodeScanReply(std::string_view buf, KeyBatch& batch);

}  // namespace platform::valkey
