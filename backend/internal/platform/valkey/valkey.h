#pragma once

// A small Valkey client: one server, one connection, one command at a time.
// hiredis parses the replies (RESP2); the request format, the transport
// (TCP, optionally TLS), the bounds of a reply and every time limit are our
// own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace platform::valkey {

// TLS settings of a connection. The server's certificate is verified against
// the system's default trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured)
// and must be valid for serverName, which is also sent as the server name
// indication when it is a host name rather than an address literal.
struct TlsOptions {
  std::string serverName;
  // What turned TLS on, in the caller's words ("<setting> is set"), named
  // in the error when the server does not answer the handshake at all.
  std::string enabledBy;
};

// How to reach and log in to the server. The password is a secret: it is sent
// in AUTH and never appears in an error text.
struct Options {
  std::string address;  // "host:port", split at the last ":"
  std::string username;  // AUTH username password when both are set
  std::string password;  // AUTH password when only it is set; no AUTH without it
  std::optional<TlsOptions> tls;  // absent: plain TCP
  std::chrono::milliseconds connectTimeout{10000};  // dial, TLS handshake and AUTH together
  // A longer reply is refused with "reply larger than N MiB" and the
  // connection dropped; a whole number of MiB.
  size_t maxReplySize = size_t(512) << 20;
  // A reply whose arrays announce more elements than this, all counted
  // together, is refused at that array's head with "reply of more than N
  // elements" and the connection dropped. A SCAN reply of COUNT 100 holds a
  // few hundred keys at most.
  size_t maxReplyElements = 65536;
};

// The keys of one SCAN reply, written as they were parsed straight into the
// DEL that names them, so that a reply costs no allocation per key. A batch
// kept from one Scan to the next reuses its storage.
struct KeyBatch {
  uint64_t cursor = 0;  // the next cursor; 0 when the scan has come round
  size_t count = 0;     // how many keys
  std::string request;  // DEL and the keys in order, in the request format
};

class Connection;

// A client of one server. It owns at most one connection; a connection whose
// state became unknown (time-out, lost connection, protocol error) is closed
// and the next command dials again. Commands from several threads are
// serialised. After an interrupt (platform/process/signals.h) a dial or
// command still waiting process::kCancelDelay after it came has its
// connection shut down, as a statement is cancelled then; nothing is
// dialled after one; and a call that fails while one is pending fails with
// "interrupted", whatever the socket said.
class Client {
 public:
  // Dials the server, performs the TLS handshake when configured and
  // authenticates, all under options.connectTimeout. Fails when the server
  // cannot be reached, the handshake or certificate check fails, or the
  // server refuses the credentials (an error of kind Server).
  static Result<std::unique_ptr<Client>> Connect(Options options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends SCAN cursor MATCH pattern COUNT count and reads the reply into
  // batch, all within limit, however its bytes arrive. A time-out (a reply
  // still incomplete at the limit) is an error of kind Timeout, a lost
  // connection one of kind Closed, an error reply from the server one of
  // kind Server whose text is the server's. Fails with "malformed SCAN
  // reply: ..." when the reply is not a cursor and an array of strings;
  // the batch is then empty.
  Result<> Scan(uint64_t cursor, std::string_view pattern, unsigned count, KeyBatch& batch,
                std::chrono::milliseconds limit);

  // Sends DEL naming every key of batch in order (at least one) and waits
  // for the reply, all within limit. Fails as Scan does, but for the shape
  // of the reply, which is not looked at.
  Result<> Delete(const KeyBatch& batch, std::chrono::milliseconds limit);

 private:
  explicit Client(Options options);
  // The connection, dialled first when there is none, by the deadline. The
  // caller holds mutex_.
  Result<Connection*> connection(std::chrono::steady_clock::time_point deadline);
  // Drops the connection when its state became unknown.
  void dropIfBroken();

  Options options_;
  std::unique_ptr<Connection> connection_;
  std::mutex mutex_;
};

}  // namespace platform::valkey
