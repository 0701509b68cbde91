#pragma once

#include <expected>
#include <memory>
#include <string>

namespace platform {

// What kind of failure an error (or any cause below it) is, for callers
// that must tell "does not exist" or a timeout apart from the rest.
enum class ErrorKind {
  Other,
  NotExist,    // a file, directory or variable that is not there
  Permission,  // the operating system denied access
  Timeout,     // a time limit ran out
  Server,      // the peer answered with an error of its own
  Closed,      // the connection was lost or closed by the peer
};

// An error value: a message that may wrap a cause. The text of a wrapped
// error is "context: cause"; the cause stays reachable through Cause().
// Copies share the cause chain; an Error never changes after construction.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // Returns an error whose text is context + ": " + cause.Text().
  static Error Wrap(std::string_view context, Error cause);

  // The whole text, causes included.
  const std::string& Text() const { return text_; }
  // The wrapped cause, or nullptr for an error made from a message alone.
  const Error* Cause() const { return cause_.get(); }
  // The kind of this error itself (not of its causes).
  ErrorKind Kind() const { return kind_; }
  // True when this error or any of its causes has the given kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

// An error from a failed system call: "<what>: <strerror(err)>", with the
// kind derived from err (ENOENT gives NotExist, EACCES/EPERM Permission, ...).
Error SystemError(std::string_view what, int err);
// The bare system text of err, e.g. "No such file or directory", as an
// error of the matching kind.
Error ErrnoError(int err);

// A value or the error that kept it from being made. It cannot be dropped
// unread: where a failure is deliberately of no interest, the call is cast
// to (void) beside a comment saying why.
//
// Errors pass up one way:
//   return r;                        r is already the caller's Result type
//                                    and nothing is added;
//   return Fail(r.error());          the value types differ, nothing added;
//   return Wrapf("context", r.error());  context is added.
// A new error starts as Fail("text"[, kind]) or Fail(SystemError(...)).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Wrapf(std::string_view context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)));
}

}  // namespace platform
