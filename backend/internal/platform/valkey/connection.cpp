#include "internal/platform/valkey/connection.h"

#include <vector>

namespace platform::valkey {

void ReplyDeleter::operator()(redisReply* reply) const { freeReplyObject(reply); }

Connection::Connection(std::unique_ptr<Stream> stream, std::string address, size_t maxReplySize)
    : stream_(std::move(stream)), address_(std::move(address)), maxReplySize_(maxReplySize),
      reader_(redisReaderCreate()) {
  if (!reader_) return;
  defaults_ = reader_->fn;
  functions_ = *defaults_;
  functions_.createArray = createArray;
  reader_->fn = &functions_;
  reader_->privdata = this;
}

void* Connection::createArray(const redisReadTask* task, int elements) {
  auto* self = static_cast<Connection*>(task->privdata);
  // Each element takes 3 bytes at least. hiredis makes room for all the
  // elements announced before any arrives, and visits each when freeing.
  if (size_t(elements) > self->maxReplySize_ / 3) {
    self->arrayRefused_ = true;
    return nullptr;
  }
  return self->defaults_->createArray(task, elements);
}

std::unexpected<Error> Connection::readError(Error cause) const { return Wrapf("read " + address_, std::move(cause)); }

std::unexpected<Error> Connection::tooLarge() const {
  return readError(Error("reply larger than " + std::to_string(maxReplySize_ >> 20) + " MiB"));
}

Result<ReplyPtr> Connection::Command(std::span<const char* const> argv, std::span<const size_t> argvLen,
                                     Deadline deadline) {
  char* request = nullptr;
  int size = redisFormatCommandArgv(&request, int(argv.size()), const_cast<const char**>(argv.data()), argvLen.data());
  if (size < 0) return Fail("out of memory");
  std::unique_ptr<char, void (*)(char*)> owned(request, redisFreeCommand);
  return roundTrip(std::string_view(request, size_t(size)), deadline);
}

Result<ReplyPtr> Connection::roundTrip(std::string_view request, Deadline deadline) {
  if (!reader_) return Fail("out of memory");
  if (auto r = stream_->WriteAll(request, deadline); !r) return Wrapf("write " + address_, r.error());
  // Bytes of this reply fed to the reader so far, those that came with the
  // last reply included.
  size_t fed = unparsed();
  for (bool read = false;; read = true) {
    void* parsed = nullptr;
    if (redisReaderGetReply(reader_.get(), &parsed) != REDIS_OK) {
      return arrayRefused_ ? tooLarge() : readError(Error(reader_->errstr));
    }
    if (parsed != nullptr) {
      ReplyPtr reply(static_cast<redisReply*>(parsed));
      if (fed - unparsed() > maxReplySize_) return tooLarge();
      return reply;
    }
    if (fed > maxReplySize_) return tooLarge();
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
  std::vector<const char*> argv{"AUTH"};
  std::vector<size_t> argvLen{4};
  if (!options.username.empty()) {
    argv.push_back(options.username.data());
    argvLen.push_back(options.username.size());
  }
  argv.push_back(options.password.data());
  argvLen.push_back(options.password.size());
  auto reply = conn.Command(argv, argvLen, deadline);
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
    auto tls = StartTls(std::move(*fd), options.tls->serverName, options.address, deadline);
    if (!tls) return Fail(tls.error());
    stream = std::move(*tls);
  } else {
    auto tcp = NewTcpStream(std::move(*fd));
    if (!tcp) return Fail(tcp.error());
    stream = std::move(*tcp);
  }
  auto conn = std::make_unique<Connection>(std::move(stream), options.address, options.maxReplySize);
  if (auto r = authenticate(*conn, options, deadline); !r) return Fail(r.error());
  return conn;
}

}  // namespace platform::valkey
