#include <algorithm>
#include <charconv>

#include "internal/platform/valkey/connection.h"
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

Reply::Type ReplyTypeOf(int hiredisType) {
  switch (hiredisType) {
    case REDIS_REPLY_STRING: return Reply::Type::String;
    case REDIS_REPLY_STATUS: return Reply::Type::Status;
    case REDIS_REPLY_INTEGER: return Reply::Type::Integer;
    case REDIS_REPLY_ARRAY: return Reply::Type::Array;
    case REDIS_REPLY_ERROR: return Reply::Type::Error;
  }
  return Reply::Type::Nil;
}

namespace {

std::string textOf(const redisReply& r) { return r.str == nullptr ? std::string() : std::string(r.str, r.len); }

// hiredis nests arrays no deeper than 7 levels, which bounds the recursion.
Reply toReply(const redisReply& r) {
  Reply out;
  out.type = ReplyTypeOf(r.type);
  if (out.type == Reply::Type::Integer) out.integer = r.integer;
  if (out.type != Reply::Type::Integer && out.type != Reply::Type::Array) out.text = textOf(r);
  if (out.type == Reply::Type::Array) {
    out.elements.reserve(r.elements);
    for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(toReply(*r.element[i]));
  }
  return out;
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Connect(Options options) {
  std::unique_ptr<Client> client(new Client(std::move(options)));
  auto conn = Dial(client->options_, Clock::now() + client->options_.connectTimeout);
  if (!conn) return Fail(conn.error());
  client->connection_ = std::move(*conn);
  return client;
}

Result<Connection*> Client::connection(Deadline deadline) {
  if (!connection_) {
    auto conn = Dial(options_, std::min(deadline, Clock::now() + options_.connectTimeout));
    if (!conn) return Fail(conn.error());
    connection_ = std::move(*conn);
  }
  return connection_.get();
}

void Client::dropIfBroken() {
  // Whatever the server still sends for the last request would be taken as
  // the reply to the next one: start afresh.
  if (connection_ && connection_->Broken()) connection_.reset();
}

Result<Reply> Client::Do(std::span<const std::string> args, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  Deadline deadline = Clock::now() + limit;
  auto conn = connection(deadline);
  if (!conn) return Fail(conn.error());
  std::vector<std::string_view> views(args.begin(), args.end());
  auto reply = (*conn)->Command(views, deadline);
  dropIfBroken();
  if (!reply) return Fail(reply.error());
  if ((*reply)->type == REDIS_REPLY_ERROR) return Fail(textOf(**reply), ErrorKind::Server);
  return toReply(**reply);
}

Result<> Client::Scan(uint64_t cursor, std::string_view pattern, unsigned count, KeyBatch& batch,
                      std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  Deadline deadline = Clock::now() + limit;
  auto conn = connection(deadline);
  if (!conn) return Fail(conn.error());
  auto r = (*conn)->Scan(cursor, pattern, count, batch, deadline);
  dropIfBroken();
  return r;
}

Result<> Client::Delete(const KeyBatch& batch, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  Deadline deadline = Clock::now() + limit;
  auto conn = connection(deadline);
  if (!conn) return Fail(conn.error());
  auto reply = (*conn)->Delete(batch, deadline);
  dropIfBroken();
  if (!reply) return Fail(reply.error());
  if ((*reply)->type == REDIS_REPLY_ERROR) return Fail(textOf(**reply), ErrorKind::Server);
  return {};
}

}  // namespace platform::valkey
