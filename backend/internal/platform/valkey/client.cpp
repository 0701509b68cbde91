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

namespace {

Reply::Type typeOf(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_STRING: return Reply::Type::String;
    case REDIS_REPLY_STATUS: return Reply::Type::Status;
    case REDIS_REPLY_INTEGER: return Reply::Type::Integer;
    case REDIS_REPLY_ARRAY: return Reply::Type::Array;
    case REDIS_REPLY_ERROR: return Reply::Type::Error;
  }
  return Reply::Type::Nil;
}

std::string textOf(const redisReply& r) { return r.str == nullptr ? std::string() : std::string(r.str, r.len); }

// hiredis nests arrays no deeper than 7 levels, which bounds the recursion.
Reply toReply(const redisReply& r) {
  Reply out;
  out.type = typeOf(r);
  if (out.type == Reply::Type::Integer) out.integer = r.integer;
  if (out.type != Reply::Type::Integer && out.type != Reply::Type::Array) out.text = textOf(r);
  if (out.type == Reply::Type::Array) {
    out.elements.reserve(r.elements);
    for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(toReply(*r.element[i]));
  }
  return out;
}

std::unexpected<Error> malformed(const std::string& what) { return Fail("malformed SCAN reply: " + what); }

std::string typeName(const redisReply& r) { return TypeName(typeOf(r)); }

// Takes reply into batch when it is a cursor and an array of strings.
Result<> takeScanReply(ReplyPtr reply, KeyBatch& batch) {
  const redisReply& top = *reply;
  if (top.type == REDIS_REPLY_ERROR) return Fail(textOf(top), ErrorKind::Server);
  if (top.type != REDIS_REPLY_ARRAY) return malformed("got " + typeName(top) + ", expected an array");
  if (top.elements != 2) return malformed("got " + std::to_string(top.elements) + " elements, expected 2");
  const redisReply& cursor = *top.element[0];
  uint64_t next = 0;
  bool number = cursor.type == REDIS_REPLY_STRING && cursor.len > 0;
  if (number) {
    auto [ptr, ec] = std::from_chars(cursor.str, cursor.str + cursor.len, next);
    number = ec == std::errc() && ptr == cursor.str + cursor.len;
  }
  if (!number) return malformed("the cursor is not an unsigned number");
  const redisReply& keys = *top.element[1];
  if (keys.type != REDIS_REPLY_ARRAY) return malformed("the keys are " + typeName(keys) + ", expected an array");
  for (size_t i = 0; i < keys.elements; ++i) {
    if (keys.element[i]->type != REDIS_REPLY_STRING) {
      return malformed("a key is " + typeName(*keys.element[i]) + ", expected a string");
    }
  }
  batch.cursor = next;
  batch.count = keys.elements;
  batch.reply = std::move(reply);
  return {};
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

Result<ReplyPtr> Client::command(std::chrono::milliseconds limit) {
  Deadline deadline = Clock::now() + limit;
  if (!connection_) {
    auto conn = Dial(options_, std::min(deadline, Clock::now() + options_.connectTimeout));
    if (!conn) return Fail(conn.error());
    connection_ = std::move(*conn);
  }
  auto reply = connection_->Command(argv_, argvLen_, deadline);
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
  argv_.clear();
  argvLen_.clear();
  for (const std::string& a : args) {
    argv_.push_back(a.data());
    argvLen_.push_back(a.size());
  }
  auto reply = command(limit);
  if (!reply) return Fail(reply.error());
  if ((*reply)->type == REDIS_REPLY_ERROR) return Fail(textOf(**reply), ErrorKind::Server);
  return toReply(**reply);
}

Result<> Client::Scan(uint64_t cursor, std::string_view pattern, unsigned count, KeyBatch& batch,
                      std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  const std::string cursorText = std::to_string(cursor);
  const std::string countText = std::to_string(count);
  argv_.assign({"SCAN", cursorText.data(), "MATCH", pattern.data(), "COUNT", countText.data()});
  argvLen_.assign({4, cursorText.size(), 5, pattern.size(), 5, countText.size()});
  auto reply = command(limit);
  if (!reply) return Fail(reply.error());
  return takeScanReply(std::move(*reply), batch);
}

Result<> Client::Delete(const KeyBatch& batch, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  argv_.assign(1, "DEL");
  argvLen_.assign(1, 3);
  const redisReply* keys = batch.reply ? batch.reply->element[1] : nullptr;
  for (size_t i = 0; keys != nullptr && i < keys->elements; ++i) {
    argv_.push_back(keys->element[i]->str);
    argvLen_.push_back(keys->element[i]->len);
  }
  auto reply = command(limit);
  if (!reply) return Fail(reply.error());
  if ((*reply)->type == REDIS_REPLY_ERROR) return Fail(textOf(**reply), ErrorKind::Server);
  return {};
}

}  // namespace platform::valkey
