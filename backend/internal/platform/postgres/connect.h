#pragma once

// How the layer makes a connection: libpq's own steps, driven here so that
// an interrupt is seen while a server is slow to answer.

#include "internal/platform/errors/error.h"

typedef struct pg_conn PGconn;

namespace platform::postgres {

// Drives conn, as PQconnectStartParams returned it, until it is open.
// Each attempt at one address is bounded by the connection's
// connect_timeout (given, else PGCONNECT_TIMEOUT) as libpq's blocking
// connect bounds it: values below 2 count as 2 seconds, and one that is
// not above 0 sets no bound. The bound starts again when libpq moves on to
// another host or address; an attempt that reaches it ends the connection
// there, with libpq's text and "timeout expired" (later hosts of a list are
// not tried then, while hosts that fail at once are passed over as libpq
// passes over them). An interrupt (process::Interrupted) ends the wait
// within a fraction of a second with process::InterruptedError(). The other
// errors are libpq's text, unmasked: the caller masks them.
Result<> FinishConnect(PGconn* conn);

}  // namespace platform::postgres
