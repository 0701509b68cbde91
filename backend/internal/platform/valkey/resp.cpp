/*
 * Writes requests as arrays of bulk strings and reads replies in two passes over one buffer.
 * ReplyFramer does the checking: it follows the bytes as they arrive and gives a size once the
 * whole reply is there. The decoders then walk the same bytes through readElement, which tests
 * neither syntax nor bounds, so they may run only on a reply that the framer has completed.
 * Between calls the framer keeps offsets and counts, not pointers, so the buffer may move as it
 * grows.
 */
#include "internal/platform/valkey/resp.h"

#include <charconv>
#include <cstring>
#include <optional>

#include "internal/platform/slog/format.h"

namespace platform::valkey {

namespace {

// Arrays nest no deeper than this; the decoding recurses once per level.
constexpr size_t kMaxDepth = 8;

// The length counts bytes, so s may itself hold "\r\n" or a NUL: "ab" becomes "$2\r\nab\r\n".
void appendBulk(std::string& out, std::string_view s) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, s.size()).ptr;
  out += '$';
  out.append(digits, end);
  out += "\r\n";
  out += s;
  out += "\r\n";
}

// The whole line has to be the number. from_chars takes a leading "-" but no "+" or space, so
// "+1", "12x" and values beyond 64 bits all give nullopt.
std::optional<long long> parseInteger(std::string_view line) {
  long long value = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return value;
}

// One element of a framed reply: its type, its text or integer, the number
// of elements of an array, and where the next element starts (for an
// array, its first element).
struct Element {
  Reply::Type type = Reply::Type::Nil;
  std::string_view text;
  long long integer = 0;
  size_t count = 0;
  size_t next = 0;
};

// The element at pos of a buffer that ReplyFramer has checked.
Element readElement(std::string_view buf, size_t pos) {
  size_t cr = buf.find("\r\n", pos);
  std::string_view line = buf.substr(pos + 1, cr - pos - 1);
  Element e;
  e.next = cr + 2;
  switch (buf[pos]) {
    case '+': e.type = Reply::Type::Status; e.text = line; break;
    case '-': e.type = Reply::Type::Error; e.text = line; break;
    // Dereferenced without a test, because elementEnd has already refused a line that holds no
    // number.
    case ':': e.type = Reply::Type::Integer; e.integer = *parseInteger(line); break;
    case '$': {
      long long len = *parseInteger(line);
      // A length of -1 has no bytes behind its line: the type stays Nil and next stays just past
      // the line.
      if (len < 0) break;
      e.type = Reply::Type::String;
      e.text = buf.substr(e.next, size_t(len));
      // For "$5\r\nab\r\nc\r\n" at 0 the text starts at 4, and next becomes 4 + 5 + 2 = 11.
      e.next += size_t(len) + 2;
      break;
    }
    default: {
      long long n = *parseInteger(line);
      if (n < 0) break;
      e.type = Reply::Type::Array;
      e.count = size_t(n);
    }
  }
  return e;
}

// The recursion shares pos, so after each child it stands at the next sibling, however deep that
// child went.
Reply decodeAt(std::string_view buf, size_t& pos) {
  Element e = readElement(buf, pos);
  pos = e.next;
  Reply out;
  out.type = e.type;
  out.text.assign(e.text);
  out.integer = e.integer;
  // The announced count can be trusted with memory here, since a framed reply really holds that
  // many elements.
  out.elements.reserve(e.count);
  for (size_t i = 0; i < e.count; ++i) out.elements.push_back(decodeAt(buf, pos));
  return out;
}

std::unexpected<Error> protocolError(std::string what) { return Fail("Protocol error, " + what); }

std::unexpected<Error> malformed(const std::string& what) { return Fail("malformed SCAN reply: " + what); }

}  // namespace

void AppendRequest(std::string& out, std::span<const std::string> args) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, args.size()).ptr;
  out += '*';
  out.append(digits, end);
  out += "\r\n";
  for (const std::string& a : args) appendBulk(out, a);
}

void ReplyFramer::Reset() {
  next_ = 0;
  searched_ = 0;
  open_.clear();
}

// The shift turns bytes into whole MiB, rounding down.
std::unexpected<Error> ReplyFramer::tooLarge() const {
  return Fail("reply larger than " + std::to_string(maxReplySize_ >> 20) + " MiB");
}

// An unfinished reply needs at least one more byte, so a buffer already at the limit means that it
// will pass it.
Result<size_t> ReplyFramer::incomplete(std::string_view buf) const {
  if (buf.size() >= maxReplySize_) return tooLarge();
  return 0;
}

size_t ReplyFramer::lineEnd(std::string_view buf) {
  // Skips the type byte. from may lie past the end when that byte has not come yet, hence the test
  // before find.
  size_t from = std::max(searched_, next_ + 1);
  size_t cr = from < buf.size() ? buf.find('\r', from) : std::string_view::npos;
  while (cr != std::string_view::npos && cr + 1 < buf.size() && buf[cr + 1] != '\n') cr = buf.find('\r', cr + 1);
  if (cr == std::string_view::npos || cr + 1 >= buf.size()) {
    // A "\r" at the very end is looked at again when its "\n" may be there.
    searched_ = cr == std::string_view::npos ? std::max(from, buf.size()) : cr;
    return std::string_view::npos;
  }
  // Kept at the line's end, so while a string's bytes are still coming, the next call finds this
  // "\r" at once.
  searched_ = cr;
  return cr;
}

Result<size_t> ReplyFramer::elementEnd(std::string_view buf, std::optional<long long> n, size_t after) const {
  char type = buf[next_];
  switch (type) {
    case '+':
    case '-': return after;
    case ':':
      if (!n) return protocolError("bad integer value");
      return after;
    case '*':
      if (!n || *n < -1) return protocolError("bad multi-bulk length");
      return after;
    case '$': {
      if (!n || *n < -1) return protocolError("bad bulk string length");
      if (*n == -1) return after;
      // Tested by subtraction and before the string arrives, so a huge length cannot wrap the sum.
      // With a limit of 1048576, "$1048570\r\n" has after = 10 and is refused, as only 1048564
      // bytes remain.
      if (after + 2 > maxReplySize_ || size_t(*n) > maxReplySize_ - after - 2) return tooLarge();
      size_t end = after + size_t(*n) + 2;
      if (end > buf.size()) return incomplete(buf);
      if (buf[end - 2] != '\r' || buf[end - 1] != '\n') return protocolError("bad bulk string terminator");
      return end;
    }
  }
  std::string text = "got ";
  slog::AppendQuoted(text, std::string_view(&type, 1));
  return protocolError(text + " as reply type byte");
}

// In "*2\r\n:1\r\n:2\r\n" the header opens an array with 2 to come, ":1" ends at 8 and leaves 1,
// and ":2" ends at 12 and closes it, so 12 is returned.
Result<size_t> ReplyFramer::Scan(std::string_view buf) {
  for (;;) {
    size_t cr = lineEnd(buf);
    if (cr == std::string_view::npos) return incomplete(buf);
    std::optional<long long> n = parseInteger(buf.substr(next_ + 1, cr - next_ - 1));
    if (buf[next_] == '*' && n && *n > 0) {
      if (open_.size() == kMaxDepth) return protocolError("arrays nested too deep");
      open_.push_back(*n);
      next_ = searched_ = cr + 2;
      continue;
    }
    auto end = elementEnd(buf, n, cr + 2);
    if (!end || *end == 0) return end;
    // Ending the last element of an inner array also ends one element of the array around it, so
    // the countdown goes on outwards.
    next_ = searched_ = *end;
    while (!open_.empty() && --open_.back() == 0) open_.pop_back();
    if (open_.empty()) return next_;
  }
}

Reply DecodeReply(std::string_view buf) {
  size_t pos = 0;
  return decodeAt(buf, pos);
}

Result<> DecodeScanReply(std::string_view buf, KeyBatch& batch) {
  Element top = readElement(buf, 0);
  if (top.type == Reply::Type::Error) return Fail(std::string(top.text), ErrorKind::Server);
  if (top.type != Reply::Type::Array) return malformed(std::string("got ") + TypeName(top.type) + ", expected an array");
  // Must come before the elements are read, because readElement would run past a shorter reply.
  if (top.count != 2) return malformed("got " + std::to_string(top.count) + " elements, expected 2");
  Element cursor = readElement(buf, top.next);
  const char* end = cursor.text.data() + cursor.text.size();
  auto [ptr, ec] = std::from_chars(cursor.text.data(), end, batch.cursor);
  // Only a string's next leads to the keys; for an array it would be that array's own first
  // element.
  if (cursor.type != Reply::Type::String || cursor.text.empty() || ec != std::errc() || ptr != end) {
    return malformed("the cursor is not an unsigned number");
  }
  Element keys = readElement(buf, cursor.next);
  if (keys.type != Reply::Type::Array) return malformed(std::string("the keys are ") + TypeName(keys.type) + ", expected an array");
  size_t pos = keys.next;
  for (size_t i = 0; i < keys.count; ++i) {
    Element key = readElement(buf, pos);
    if (key.type != Reply::Type::String) return malformed(std::string("a key is ") + TypeName(key.type) + ", expected a string");
    pos = key.next;
  }
  batch.count = keys.count;
  // Copies the keys still encoded, in the form appendBulk writes: "a" and "b" are stored as the 14
  // bytes "$1\r\na\r\n$1\r\nb\r\n".
  batch.keys.assign(buf.substr(keys.next, pos - keys.next));
  return {};
}

}  // namespace platform::valkey
