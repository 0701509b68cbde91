/*
 * System failures are built as a chain: ErrnoError gives the kind to the innermost error, Wrap
 * puts context in front of its text, and Is walks down the causes to find that kind again.
 */
#include "internal/platform/errors/error.h"

#include <cerrno>
#include <cstring>

namespace platform {

Error::Error(std::string message, ErrorKind kind) : text_(std::move(message)), kind_(kind) {}

Error Error::Wrap(std::string_view context, Error cause) {
  // The text is joined before cause is moved from on the next line. The new error's own kind stays
  // Other.
  Error e(std::string(context) + ": " + cause.text_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

static ErrorKind kindOfErrno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotExist;
    case EACCES:
    case EPERM: return ErrorKind::Permission;
    case ETIMEDOUT:
    case EAGAIN: return ErrorKind::Timeout;
    case ECONNRESET:
    case EPIPE: return ErrorKind::Closed;
    default: return ErrorKind::Other;
  }
}

Error ErrnoError(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(text, kindOfErrno(err));
}

Error SystemError(std::string_view what, int err) { return Error::Wrap(what, ErrnoError(err)); }

}  // namespace platform
