#pragma once

// How the layer makes a connection: libpq's own steps, driven here so that
// an interrupt is seen while a server is slow to answer.

#include <memory>
#include <span>

#include "internal/platform/errors/error.h"
#include "internal/platform/postgres/postgres.h"

namespace platform::postgres {

// A libpq connection, closed by PQfinish (a failed one too).
struct FinishConn {
  void operator()(PGconn* conn) const;
};
using ConnPtr = std::unique_ptr<PGconn, FinishConn>;

// Starts a connection with PQconnectStartParams; no value is read as a
// connection string of its own. nullptr only when out of memory; a
// connection that failed at once is returned, with its status bad.
ConnPtr StartConnect(std::span<const Param> params);

// Drives conn, as StartConnect returned it, until it is open.
// Each attempt at one address is bounded by the connection's
// connect_timeout (given, else PGCONNECT_TIMEOUT) as libpq's blocking
// connect bounds it: values below 2 count as 2 seconds, and one that is
// not above 0 sets no bound. The bound starts again when libpq moves on to
// another host or address. When an attempt reaches it, the connection goes
// on with the hosts listed after that one, as libpq's blocking connect
// does: conn is then replaced by a new connection to those hosts, with
// every other parameter as conn held it (with load_balance_hosts=random,
// every host but the ones that ran out of time, in a new random order).
// The other addresses of a host name that resolves to several are not
// tried after a timeout; the next host is. When no host is left, the error
// is libpq's text for each host tried, "timeout expired" for those that
// ran out of time. An interrupt (process::Interrupted) ends the wait
// within a fraction of a second with process::InterruptedError(). The
// other errors are libpq's text, unmasked: the caller masks them.
Result<> FinishConnect(ConnPtr& conn);

}  // namespace platform::postgres
