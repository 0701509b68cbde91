#pragma once

// A small Valkey client: one server, one connection, one command at a time.
// Requests are encoded and replies decoded in the server's published request
// format (RESP2); the transport (TCP, optionally TLS) and every time limit are
// our own.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/errors/error.h"

namespace platform::valkey {

// TLS settings of a connection. The server's certificate is verified against
// the system's default trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured)
// and must be valid for serverName, which is also sent as the server name
// indication when it is a host name rather than an address literal.
struct TlsOptions {
  std::string serverName;
};

// How to reach and log in to the server. The password is a secret: it is sent
// in AUTH and never appears in an error text.
struct Options {
  std::string address;  // "host:port", split at the last ":"
  std::string username;  // AUTH username password when both are set
  std::string password;  // AUTH password when only it is set; no AUTH without it
  std::optional<TlsOptions> tls;  // absent: plain TCP
  std::chrono::milliseconds connectTimeout{10000};  // dial, TLS handshake and AUTH together
};

// A decoded reply.
struct Reply {
  enum class Type { String, Status, Integer, Nil, Array, Error };
  Type type = Type::Nil;
  std::string text;  // String, Status and Error
  long long integer = 0;  // Integer
  std::vector<Reply> elements;  // Array
};

// The short name of a reply type for error texts: "string", "status",
// "integer", "nil", "array" or "error".
const char* TypeName(Reply::Type type);

class Connection;

// A client of one server. It owns at most one connection; a connection whose
// state became unknown (time-out, lost connection, protocol error) is closed
// and the next command dials again. Commands from several threads are
// serialised.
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

  // Sends one command and waits for its reply, all within limit. A time-out
  // is an error of kind Timeout, a lost connection one of kind Closed, an
  // error reply from the server one of kind Server whose text is the
  // server's. Error replies nested inside arrays are returned as elements.
  Result<Reply> Do(std::span<const std::string> args, std::chrono::milliseconds limit);

 private:
  explicit Client(Options options);

  Options options_;
  std::unique_ptr<Connection> connection_;
  std::mutex mutex_;
};

}  // namespace platform::valkey
