#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdlib>

#include "internal/platform/valkey/stream.h"
#include "internal/platform/valkey/valkey.h"

namespace platform::valkey {

const char* TypeName(Reply::Type type) {
  switch (type) {
    case Reply::Type::String: return "string";
    case Reply::Type::Status: return "status";
    case Reply::Type::Integer: return "integer";
    case Reply::Type::Nil: return "nil";
    case Reply::Type::Array: return "array";
    case Reply::Type::Error: return "error";
  }
  return "unknown";
}

namespace {

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
struct CommandFree {
  void operator()(char* c) const { std::free(c); }
};

Reply convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING: out.type = Reply::Type::String; break;
    case REDIS_REPLY_STATUS: out.type = Reply::Type::Status; break;
    case REDIS_REPLY_ERROR: out.type = Reply::Type::Error; break;
    case REDIS_REPLY_INTEGER: out.type = Reply::Type::Integer; break;
    case REDIS_REPLY_ARRAY: out.type = Reply::Type::Array; break;
    default: out.type = Reply::Type::Nil; break;
  }
  if (r.str != nullptr) out.text.assign(r.str, r.len);
  out.integer = r.integer;
  out.elements.reserve(r.elements);
  for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(convert(*r.element[i]));
  return out;
}

// The request in the server's format: an array of bulk strings.
Result<std::string> encode(std::span<const std::string> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* raw = nullptr;
  int n = redisFormatCommandArgv(&raw, static_cast<int>(args.size()), argv.data(), lengths.data());
  std::unique_ptr<char, CommandFree> owner(raw);
  if (n < 0 || raw == nullptr) return Fail("cannot encode the command");
  return std::string(raw, size_t(n));
}

}  // namespace

// One connection: a stream and the decoder of the replies that arrive on it.
class Connection {
 public:
  Connection(std::unique_ptr<Stream> stream, std::string address)
      : stream_(std::move(stream)), reader_(redisReaderCreate()), address_(std::move(address)) {}

  // Sends one request and reads its reply by the deadline. An error reply
  // is returned as a Reply; only transport and protocol failures are errors.
  // After a failure the connection must not be used again.
  Result<Reply> RoundTrip(std::span<const std::string> args, Deadline deadline) {
    if (!reader_) return Fail("cannot create the reply reader");
    auto request = encode(args);
    if (!request) return Fail(request.error());
    if (auto r = stream_->WriteAll(*request, deadline); !r) return Wrapf("write " + address_, r.error());
    return readReply(deadline);
  }

 private:
  Result<Reply> readReply(Deadline deadline) {
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        return Wrapf("read " + address_, Error(reader_->errstr));
      }
      if (raw != nullptr) {
        std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(raw));
        return convert(*reply);
      }
      char buf[16384];
      auto n = stream_->ReadSome(buf, sizeof buf, deadline);
      if (!n) return Wrapf("read " + address_, n.error());
      if (redisReaderFeed(reader_.get(), buf, *n) != REDIS_OK) {
        return Wrapf("read " + address_, Error(reader_->errstr));
      }
    }
  }

  std::unique_ptr<Stream> stream_;
  std::unique_ptr<redisReader, ReaderFree> reader_;
  std::string address_;
};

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
  std::vector<std::string> args{"AUTH"};
  if (!options.username.empty()) args.push_back(options.username);
  args.push_back(options.password);
  auto reply = conn.RoundTrip(args, deadline);
  if (!reply) return Wrapf("auth", reply.error());
  if (reply->type == Reply::Type::Error) {
    return Wrapf("auth", Error(withoutSecret(reply->text, options.password), ErrorKind::Server));
  }
  return {};
}

Result<std::unique_ptr<Connection>> dial(const Options& options, Deadline deadline) {
  auto fd = DialTcp(options.address, deadline);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<Stream> stream;
  if (options.tls) {
    auto tls = StartTls(std::move(*fd), options.tls->serverName, options.address, deadline);
    if (!tls) return Fail(tls.error());
    stream = std::move(*tls);
  } else {
    stream = NewTcpStream(std::move(*fd));
  }
  auto conn = std::make_unique<Connection>(std::move(stream), options.address);
  if (auto r = authenticate(*conn, options, deadline); !r) return Fail(r.error());
  return conn;
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Connect(Options options) {
  std::unique_ptr<Client> client(new Client(std::move(options)));
  auto conn = dial(client->options_, Clock::now() + client->options_.connectTimeout);
  if (!conn) return Fail(conn.error());
  client->connection_ = std::move(*conn);
  return client;
}

Result<Reply> Client::Do(std::span<const std::string> args, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  Deadline deadline = Clock::now() + limit;
  if (!connection_) {
    auto conn = dial(options_, std::min(deadline, Clock::now() + options_.connectTimeout));
    if (!conn) return Fail(conn.error());
    connection_ = std::move(*conn);
  }
  auto reply = connection_->RoundTrip(args, deadline);
  if (!reply) {
    // Whatever the server still sends for this request would be taken as
    // the reply to the next one: start afresh.
    connection_.reset();
    return Fail(reply.error());
  }
  if (reply->type == Reply::Type::Error) return Fail(reply->text, ErrorKind::Server);
  return reply;
}

}  // namespace platform::valkey
