#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "internal/platform/once/never_destroyed.h"
#include "internal/platform/valkey/stream.h"

namespace platform::valkey {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the
// server has gone. This BIO is the socket BIO with send(MSG_NOSIGNAL) and
// recv in its place, so a lost connection stays an error value.
int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, size_t(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* buf, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), buf, size_t(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

struct BioMethodFree {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};
using BioMethodPtr = std::unique_ptr<BIO_METHOD, BioMethodFree>;

// The socket BIO's functions with ours for writing and reading, or null
// when OpenSSL could not make the method or take every function: a method
// missing one must never carry a connection.
BioMethodPtr newSocketMethod() {
  const BIO_METHOD* base = BIO_s_socket();
  BioMethodPtr m(BIO_meth_new(BIO_TYPE_SOCKET, "valkey socket"));
  if (!m) return m;
  const bool complete = BIO_meth_set_write(m.get(), bioWrite) == 1 && BIO_meth_set_read(m.get(), bioRead) == 1 &&
                        BIO_meth_set_puts(m.get(), BIO_meth_get_puts(base)) == 1 &&
                        BIO_meth_set_gets(m.get(), BIO_meth_get_gets(base)) == 1 &&
                        BIO_meth_set_ctrl(m.get(), BIO_meth_get_ctrl(base)) == 1 &&
                        BIO_meth_set_create(m.get(), BIO_meth_get_create(base)) == 1 &&
                        BIO_meth_set_destroy(m.get(), BIO_meth_get_destroy(base)) == 1 &&
                        BIO_meth_set_callback_ctrl(m.get(), BIO_meth_get_callback_ctrl(base)) == 1;
  if (!complete) m.reset();
  return m;
}

// Made once and kept for the life of the process; null when it could not be
// made.
BIO_METHOD* socketMethod() {
  static platform::NeverDestroyed<BioMethodPtr> method(newSocketMethod());
  return method->get();
}

// The reason of the oldest queued OpenSSL error, e.g. "wrong version number".
Error opensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(fallback);
  if (const char* reason = ERR_reason_error_string(code)) return Error(reason);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(buf);
}

// The error behind a failed SSL_* call that returned ret.
Error sslFailure(SSL* ssl, int ret) {
  int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_ZERO_RETURN) return Error("connection closed by server", ErrorKind::Closed);
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (errno != 0) return ErrnoError(errno);
    return Error("connection closed by server", ErrorKind::Closed);
  }
  return opensslError("TLS failure");
}

// Sets what the certificate must be valid for: an address literal is checked
// against the certificate's IP entries and never sent as SNI; a host name is
// both sent as SNI and checked against the DNS entries.
Result<> setServerName(SSL* ssl, const std::string& name) {
  // An empty name would switch the host check off altogether.
  if (name.empty()) return Fail("empty server name");
  unsigned char addr[sizeof(in6_addr)];
  bool literal = inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
  if (literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) return Fail(opensslError("bad address"));
    return {};
  }
  // OpenSSL's macro casts the name with a C cast of its own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
#pragma GCC diagnostic pop
    return Fail(opensslError("bad server name"));
  }
  return {};
}

// Waits for what the last SSL_* call asked for, or gives its error.
Result<> waitForSsl(SSL* ssl, int fd, int ret, Deadline deadline) {
  int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_WANT_READ) return WaitReady(fd, POLLIN, deadline);
  if (e == SSL_ERROR_WANT_WRITE) return WaitReady(fd, POLLOUT, deadline);
  return Fail(sslFailure(ssl, ret));
}

class TlsStream final : public Stream {
 public:
  TlsStream(Socket fd, SslCtxPtr ctx, SslPtr ssl) : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  Result<> WriteAll(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      ERR_clear_error();
      errno = 0;
      int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(size_t(n));
      } else if (auto r = waitForSsl(ssl_.get(), fd_.Get(), n, deadline); !r) {
        return r;
      }
    }
    return {};
  }

  Result<size_t> ReadSome(char* buf, size_t size, Deadline deadline) override {
    for (;;) {
      // SSL_read comes before any wait: bytes already decrypted and buffered
      // (SSL_pending) never show on the socket, so polling first could miss them.
      ERR_clear_error();
      errno = 0;
      int n = SSL_read(ssl_.get(), buf, static_cast<int>(size));
      if (n > 0) return size_t(n);
      if (auto r = waitForSsl(ssl_.get(), fd_.Get(), n, deadline); !r) return Fail(r.error());
    }
  }

 private:
  Socket fd_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
};

Result<SslPtr> newSession(SSL_CTX* ctx, int fd, const std::string& serverName) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return Fail(opensslError("cannot create TLS session"));
  if (auto r = setServerName(ssl.get(), serverName); !r) return Fail(r.error());
  BIO_METHOD* method = socketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return Fail(opensslError("cannot create TLS transport"));
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl.get(), bio, bio);
  return ssl;
}

Result<SslCtxPtr> newContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(opensslError("cannot create TLS context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return Fail(opensslError("cannot require TLS 1.2 or later"));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return Fail(opensslError("cannot load the trust store"));
  return ctx;
}

Result<> handshake(SSL* ssl, int fd, Deadline deadline) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_connect(ssl);
    if (ret == 1) return {};
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
    }
    if (auto r = waitForSsl(ssl, fd, ret, deadline); !r) return r;
  }
}

// A server that does not speak TLS most often takes the client's hello for
// the start of a request and waits for the rest: the handshake then ends at
// the deadline with nothing read, which a bare time-out would not explain.
Error handshakeFailure(SSL* ssl, Error cause, const TlsOptions& tls) {
  if (!cause.Is(ErrorKind::Timeout) || BIO_number_read(SSL_get_rbio(ssl)) != 0) return cause;
  std::string context = "no answer from the server, which may not speak TLS";
  if (!tls.enabledBy.empty()) context += " (" + tls.enabledBy + ")";
  return Error::Wrap(context, std::move(cause));
}

}  // namespace

Result<std::unique_ptr<Stream>> StartTls(Socket fd, const TlsOptions& tls, std::string_view address,
                                         Deadline deadline) {
  std::string context = "tls handshake with " + std::string(address);
  auto ctx = newContext();
  if (!ctx) return Wrapf(context, ctx.error());
  auto ssl = newSession(ctx->get(), fd.Get(), tls.serverName);
  if (!ssl) return Wrapf(context, ssl.error());
  if (auto r = handshake(ssl->get(), fd.Get(), deadline); !r) {
    return Wrapf(context, handshakeFailure(ssl->get(), r.error(), tls));
  }
  return std::make_unique<TlsStream>(std::move(fd), std::move(*ctx), std::move(*ssl));
}

}  // namespace platform::valkey
