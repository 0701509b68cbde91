#include "internal/platform/postgres/connect.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "internal/platform/postgres/postgres.h"
#include "internal/platform/process/signals.h"

namespace platform::postgres {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a wait on the socket lasts at most before the interrupt flag is
// looked at again: the signal may have gone to another thread, which
// leaves this thread's poll running.
constexpr auto kSlice = 100ms;

// libpq's own text so far (each attempt has added its "connection to
// server at ... failed: ") with what ended this one, without the newline.
Error failure(PGconn* conn, std::string_view cause) {
  std::string text = PQerrorMessage(conn);
  text += cause;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Error(text.empty() ? "connection failed" : std::move(text));
}

// An integer option as libpq reads it: blanks around it allowed, nothing
// else, and within int.
std::optional<int> libpqInt(const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || value < INT_MIN || value > INT_MAX) return std::nullopt;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return std::nullopt;
  return int(value);
}

// The bound of one attempt, from the connection's own options (which hold
// PGCONNECT_TIMEOUT when no parameter named connect_timeout); nullopt
// when there is none.
Result<std::optional<std::chrono::seconds>> attemptLimit(PGconn* conn) {
  ConninfoPtr options(PQconninfo(conn));
  if (options == nullptr) return Fail("out of memory");
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
    std::optional<int> seconds = libpqInt(o->val);
    if (!seconds) {
      return Fail(failure(conn, "invalid integer value \"" + std::string(o->val) +
                                    "\" for connection option \"connect_timeout\""));
    }
    // libpq insists on two seconds, so that rounding never leaves none.
    if (*seconds > 0) return std::optional(std::chrono::seconds(std::max(*seconds, 2)));
  }
  return std::optional<std::chrono::seconds>();
}

// The host, port and address libpq is trying now.
std::string attemptOf(const PGconn* conn) {
  return std::string(PQhost(conn)) + '\n' + PQport(conn) + '\n' + PQhostaddr(conn);
}

enum class Waited { Ready, TimedOut, Interrupted };

// Waits until the socket is ready for what flag asks, the deadline has
// passed, or an interrupt came.
Result<Waited> waitForSocket(PGconn* conn, PostgresPollingStatusType flag, std::optional<Clock::time_point> deadline) {
  pollfd p{PQsocket(conn), short(flag == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
  if (p.fd < 0) return Fail(failure(conn, "invalid socket"));
  for (;;) {
    if (process::Interrupted()) return Waited::Interrupted;
    std::chrono::milliseconds slice = kSlice;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= 0s) return Waited::TimedOut;
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    const int n = poll(&p, 1, int(slice.count()));
    if (n > 0) return Waited::Ready;
    if (n < 0 && errno != EINTR) return Fail(failure(conn, "poll() failed: " + std::string(std::strerror(errno))));
  }
}

}  // namespace

Result<> FinishConnect(PGconn* conn) {
  auto limit = attemptLimit(conn);
  if (!limit) return Fail(limit.error());
  // Where PQconnectStartParams leaves a connection that is under way.
  PostgresPollingStatusType flag = PGRES_POLLING_WRITING;
  std::string attempt;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    if (flag == PGRES_POLLING_OK) return {};
    if (flag != PGRES_POLLING_READING && flag != PGRES_POLLING_WRITING) return Fail(failure(conn, ""));
    if (*limit && attemptOf(conn) != attempt) {
      attempt = attemptOf(conn);
      deadline = Clock::now() + **limit;
    }
    auto waited = waitForSocket(conn, flag, deadline);
    if (!waited) return Fail(waited.error());
    if (*waited == Waited::Interrupted) return Fail(process::InterruptedError());
    if (*waited == Waited::TimedOut) return Fail(failure(conn, "timeout expired"));
    flag = PQconnectPoll(conn);
  }
}

}  // namespace platform::postgres
