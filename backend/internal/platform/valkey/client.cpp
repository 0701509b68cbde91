#include <algorithm>
#include <cstring>

#include "internal/platform/valkey/resp.h"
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

// One connection: a stream and the bytes received on it.
class Connection {
 public:
  Connection(std::unique_ptr<Stream> stream, std::string address, size_t maxReplySize)
      : stream_(std::move(stream)), address_(std::move(address)), framer_(maxReplySize), maxReplySize_(maxReplySize) {}

  // Sends request and reads one whole reply by the deadline. The reply's
  // bytes stay valid until the next call. After a failure the connection
  // must not be used again.
  Result<std::string_view> RoundTrip(std::string_view request, Deadline deadline) {
    dropLastReply();
    if (auto r = stream_->WriteAll(request, deadline); !r) return Wrapf("write " + address_, r.error());
    framer_.Reset();
    for (bool read = false;; read = true) {
      auto size = framer_.Scan(std::string_view(in_.data(), have_));
      if (!size) return Wrapf("read " + address_, size.error());
      if (*size > 0) {
        taken_ = *size;
        return std::string_view(in_.data(), *size);
      }
      // A reply whose bytes keep coming must not outlast its limit.
      if (read && Clock::now() >= deadline) return Wrapf("read " + address_, TimeoutError());
      makeRoom();
      auto n = stream_->ReadSome(in_.data() + have_, in_.size() - have_, deadline);
      if (!n) return Wrapf("read " + address_, n.error());
      have_ += *n;
    }
  }

 private:
  static constexpr size_t kReadSize = 16384;
  // A buffer that grew beyond this for one large reply is given back after it.
  static constexpr size_t kKeptSize = size_t(1) << 20;

  void dropLastReply() {
    if (taken_ == 0) return;
    std::memmove(in_.data(), in_.data() + taken_, have_ - taken_);
    have_ -= taken_;
    taken_ = 0;
    if (in_.size() > kKeptSize && have_ <= kKeptSize) {
      in_.resize(kKeptSize);
      in_.shrink_to_fit();
    }
  }

  // At least kReadSize bytes free after the data, growing by doubling but
  // never much beyond the largest reply.
  void makeRoom() {
    if (in_.size() - have_ >= kReadSize) return;
    size_t want = std::max(in_.size() * 2, have_ + kReadSize);
    in_.resize(std::min(want, std::max(maxReplySize_, have_) + kReadSize));
  }

  std::unique_ptr<Stream> stream_;
  std::string address_;
  ReplyFramer framer_;
  size_t maxReplySize_;
  std::vector<char> in_;  // received bytes; the current reply at the start
  size_t have_ = 0;       // bytes received in in_
  size_t taken_ = 0;      // bytes of the last reply, dropped before the next request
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
  std::string request;
  AppendRequest(request, args);
  auto raw = conn.RoundTrip(request, deadline);
  if (!raw) return Wrapf("auth", raw.error());
  Reply reply = DecodeReply(*raw);
  if (reply.type == Reply::Type::Error) {
    return Wrapf("auth", Error(withoutSecret(reply.text, options.password), ErrorKind::Server));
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
    auto tcp = NewTcpStream(std::move(*fd));
    if (!tcp) return Fail(tcp.error());
    stream = std::move(*tcp);
  }
  auto conn = std::make_unique<Connection>(std::move(stream), options.address, options.maxReplySize);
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

Result<std::string_view> Client::exchange(std::chrono::milliseconds limit) {
  Deadline deadline = Clock::now() + limit;
  if (!connection_) {
    auto conn = dial(options_, std::min(deadline, Clock::now() + options_.connectTimeout));
    if (!conn) return Fail(conn.error());
    connection_ = std::move(*conn);
  }
  auto reply = connection_->RoundTrip(request_, deadline);
  if (!reply) {
    // Whatever the server still sends for this request would be taken as
    // the reply to the next one: start afresh.
    connection_.reset();
    return Fail(reply.error());
  }
  return reply;
}

Result<Reply> Client::Do(std::span<const std::string> args, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  request_.clear();
  AppendRequest(request_, args);
  auto raw = exchange(limit);
  if (!raw) return Fail(raw.error());
  Reply reply = DecodeReply(*raw);
  if (reply.type == Reply::Type::Error) return Fail(reply.text, ErrorKind::Server);
  return reply;
}

Result<> Client::Scan(uint64_t cursor, std::string_view pattern, unsigned count, KeyBatch& batch,
                      std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  const std::string args[] = {"SCAN", std::to_string(cursor), "MATCH", std::string(pattern), "COUNT",
                              std::to_string(count)};
  request_.clear();
  AppendRequest(request_, args);
  auto raw = exchange(limit);
  if (!raw) return Fail(raw.error());
  return DecodeScanReply(*raw, batch);
}

Result<> Client::Delete(const KeyBatch& batch, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  request_.clear();
  request_ += '*';
  request_ += std::to_string(batch.count + 1);
  request_ += "\r\n$3\r\nDEL\r\n";
  request_ += batch.keys;
  auto raw = exchange(limit);
  if (!raw) return Fail(raw.error());
  if ((*raw)[0] == '-') return Fail(DecodeReply(*raw).text, ErrorKind::Server);
  return {};
}

}  // namespace platform::valkey
