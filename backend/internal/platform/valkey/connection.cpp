#include "internal/platform/valkey/connection.h"

#include <charconv>
#include <vector>

#include "internal/platform/valkey/request.h"

namespace platform::valkey {

const char* ReplyTypeName(int hiredisType) {
  switch (hiredisType) {
    case REDIS_REPLY_STRING: return "string";
    case REDIS_REPLY_STATUS: return "status";
    case REDIS_REPLY_INTEGER: return "integer";
    case REDIS_REPLY_ARRAY: return "array";
    case REDIS_REPLY_ERROR: return "error";
  }
  return "nil";
}

Connection::Connection(std::unique_ptr<Stream> stream, std::string address, const Options& options)
    : stream_(std::move(stream)), address_(std::move(address)),
      limits_(options.maxReplySize, options.maxReplyElements), reader_(redisReaderCreate()) {
  if (!reader_) return;
  defaults_ = reader_->fn;
  treeFunctions_ = *defaults_;
  treeFunctions_.createArray = createArray;
}

void* Connection::createArray(const redisReadTask* task, int elements) {
  auto* self = static_cast<Connection*>(task->privdata);
  // hiredis makes room for all the elements announced before any arrives,
  // and visits each when freeing.
  if (!self->limits_.TakeArray(elements)) return nullptr;
  return self->defaults_->createArray(task, elements);
}

std::unexpected<Error> Connection::readError(Error cause) const { return Wrapf("read " + address_, std::move(cause)); }

Result<ReplyPtr> Connection::Command(std::span<const std::string_view> args, Deadline deadline) {
  FormatCommand(request_, args);
  return replyTree(request_, deadline);
}

Result<ReplyPtr> Connection::replyTree(std::string_view request, Deadline deadline) {
  if (!reader_) return Fail("out of memory");
  reader_->fn = &treeFunctions_;
  reader_->privdata = this;
  auto parsed = roundTrip(request, deadline);
  if (!parsed) return Fail(parsed.error());
  return ReplyPtr(static_cast<redisReply*>(*parsed));
}

Result<> Connection::Scan(uint64_t cursor, std::string_view pattern, unsigned count, KeyBatch& batch,
                          Deadline deadline) {
  if (!reader_) return Fail("out of memory");
  char cursorText[24], countText[16];
  std::string_view args[] = {
      "SCAN", std::string_view(cursorText, std::to_chars(cursorText, cursorText + sizeof cursorText, cursor).ptr),
      "MATCH", pattern,
      "COUNT", std::string_view(countText, std::to_chars(countText, countText + sizeof countText, count).ptr),
  };
  FormatCommand(request_, args);
  reader_->fn = &scanFunctions_;
  reader_->privdata = &scanReply_;
  scanReply_.Start(batch, limits_);
  // The object made for the reply is only a mark: the batch holds the keys.
  if (auto parsed = roundTrip(request_, deadline); !parsed) return Fail(parsed.error());
  return scanReply_.Finish();
}

Result<ReplyPtr> Connection::Delete(const KeyBatch& batch, Deadline deadline) {
  if (batch.count == 0) return Fail("DEL of no keys");
  return replyTree(batch.request, deadline);
}

Result<void*> Connection::roundTrip(std::string_view request, Deadline deadline) {
  auto parsed = exchange(request, deadline);
  if (!parsed) broken_ = true;
  return parsed;
}

Result<void*> Connection::exchange(std::string_view request, Deadline deadline) {
  if (auto r = stream_->WriteAll(request, deadline); !r) return Wrapf("write " + address_, r.error());
  limits_.Start();
  // Bytes of this reply fed to the reader so far, those that came with the
  // last reply included.
  size_t fed = unparsed();
  for (bool read = false;; read = true) {
    void* parsed = nullptr;
    if (redisReaderGetReply(reader_.get(), &parsed) != REDIS_OK) {
      return limits_.Refused() ? readError(limits_.RefusalError()) : readError(Error(reader_->errstr));
    }
    if (parsed != nullptr) {
      if (fed - unparsed() > limits_.MaxBytes()) {
        reader_->fn->freeObject(parsed);
        return readError(limits_.TooLarge());
      }
      return parsed;
    }
    if (fed > limits_.MaxBytes()) return readError(limits_.TooLarge());
    // A reply whose bytes keep coming must not outlast its limit.
    if (read && Clock::now() >= deadline) return readError(TimeoutError());
    auto n = stream_->ReadSome(in_.data(), in_.size(), deadline);
    if (!n) return readError(n.error());
    if (redisReaderFeed(reader_.get(), in_.data(), *n) != REDIS_OK) return readError(Error(reader_->errstr));
    fed += *n;
  }
}

namespace {

// How many characters of secret stand at the start of text. A server writes
// the line breaks of an error as blanks, so a blank matches them too.
size_t echoedLength(std::string_view text, std::string_view secret) {
  size_t n = 0;
  while (n < text.size() && n < secret.size() &&
         (text[n] == secret[n] || (text[n] == ' ' && (secret[n] == '\r' || secret[n] == '\n')))) {
    ++n;
  }
  return n;
}

// The server's text with the password masked wherever it is echoed: whole,
// or cut short (servers cut the arguments they echo, at 128 characters for
// instance) to any start of it of 4 characters or more.
std::string withoutSecret(std::string_view text, std::string_view secret) {
  constexpr size_t kShortestTold = 4;
  if (secret.empty()) return std::string(text);
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t n = echoedLength(text.substr(at), secret);
    if (n == secret.size() || n >= kShortestTold) {
      out += "***";
      at += n;
    } else {
      out += text[at++];
    }
  }
  return out;
}

Result<> authenticate(Connection& conn, const Options& options, Deadline deadline) {
  if (options.password.empty()) return {};
  std::vector<std::string_view> args{"AUTH"};
  if (!options.username.empty()) args.push_back(options.username);
  args.push_back(options.password);
  auto reply = conn.Command(args, deadline);
  if (!reply) return Wrapf("auth", reply.error());
  if ((*reply)->type == REDIS_REPLY_ERROR) {
    std::string_view text((*reply)->str, (*reply)->len);
    return Wrapf("auth", Error(withoutSecret(text, options.password), ErrorKind::Server));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Connection>> Dial(const Options& options, Deadline deadline) {
  auto fd = DialTcp(options.address, deadline);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<Stream> stream;
  if (options.tls) {
    auto tls = StartTls(std::move(*fd), *options.tls, options.address, deadline);
    if (!tls) return Fail(tls.error());
    stream = std::move(*tls);
  } else {
    auto tcp = NewTcpStream(std::move(*fd));
    if (!tcp) return Fail(tcp.error());
    stream = std::move(*tcp);
  }
  auto conn = std::make_unique<Connection>(std::move(stream), options.address, options);
  if (auto r = authenticate(*conn, options, deadline); !r) return Fail(r.error());
  return conn;
}

}  // namespace platform::valkey
