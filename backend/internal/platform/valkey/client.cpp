#include <algorithm>
#include <string>

#include "internal/platform/process/signals.h"
#include "internal/platform/valkey/connection.h"
#include "internal/platform/valkey/valkey.h"

namespace platform::valkey {

namespace {

std::string textOf(const redisReply& r) { return r.str == nullptr ? std::string() : std::string(r.str, r.len); }

// What a call reports when it failed: while an interrupt is pending, the
// interrupt, whose cut of the socket would otherwise read as the server
// hanging up.
std::unexpected<Error> failure(Error e) {
  if (process::Interrupted()) return Fail(process::InterruptedError());
  return Fail(std::move(e));
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Connect(Options options) {
  std::unique_ptr<Client> client(new Client(std::move(options)));
  auto conn = Dial(client->options_, Clock::now() + client->options_.connectTimeout);
  if (!conn) return failure(conn.error());
  client->connection_ = std::move(*conn);
  return client;
}

Result<Connection*> Client::connection(Deadline deadline) {
  if (!connection_) {
    // A redial spends the caller's own time: with 2 s left and a connectTimeout of 5 s it gets 2
    // s, with 10 s left it gets 5 s.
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

Result<> Client::Scan(uint64_t cursor, std::string_view pattern, unsigned count, KeyBatch& batch,
                      std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  Deadline deadline = Clock::now() + limit;
  auto conn = connection(deadline);
  if (!conn) return failure(conn.error());
  auto r = (*conn)->Scan(cursor, pattern, count, batch, deadline);
  dropIfBroken();
  if (!r) return failure(r.error());
  return {};
}

Result<> Client::Delete(const KeyBatch& batch, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  Deadline deadline = Clock::now() + limit;
  auto conn = connection(deadline);
  if (!conn) return failure(conn.error());
  auto reply = (*conn)->Delete(batch, deadline);
  dropIfBroken();
  if (!reply) return failure(reply.error());
  if ((*reply)->type == REDIS_REPLY_ERROR) return failure(Error(textOf(**reply), ErrorKind::Server));
  return {};
}

}  // namespace platform::valkey
