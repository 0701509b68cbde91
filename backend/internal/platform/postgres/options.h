#pragma once

// What the layer adds to the parameters of every connection, and what it
// keeps out of every error text it hands on.

#include <span>
#include <string>
#include <vector>

#include "internal/platform/postgres/postgres.h"

namespace platform::postgres {

// Seconds a connection attempt may take when nothing else says.
inline constexpr const char* kDefaultConnectTimeout = "10";

// params with connect_timeout = kDefaultConnectTimeout appended, unless
// params name connect_timeout themselves or PGCONNECT_TIMEOUT is set (and
// not empty): either of those wins.
std::vector<Param> WithDefaultConnectTimeout(std::span<const Param> params);

// How long a statement may wait for a lock when nothing else says.
inline constexpr const char* kDefaultLockTimeout = "10s";

// The statement every connection runs once it is open: it sets the
// session's lock_timeout to kDefaultLockTimeout where none is in force
// (0), so that no statement waits for ever behind another session's lock.
// A non-zero one in force stays, whether the connection's options,
// PGOPTIONS, or a role or database setting gave it; that is why this is
// a statement on the open session and not a connection option, which
// would override the last two. A SELECT with every name qualified, so
// that no search_path can put another function or operator in its place.
extern const std::string kBoundLockWait;

// The texts no error of a connection made with params may show, longest
// first: every password value, every value that holds "password=" (libpq
// reads "sslmode= password=x" as an sslmode of "password=x" and quotes it
// back) with what follows each "password=" in it, and the password of
// PGPASSWORD (libpq's fallback). A password the caller means to use is
// masked when it goes in as the "password" parameter.
std::vector<std::string> SecretsOf(std::span<const Param> params);

// text with each secret replaced by "***" where it stands as a value: as
// the whole content of a quoted value ("..." or '...'), or after
// "password=" up to a blank, a quote or the end. Elsewhere it is part of
// an ordinary word ("a" in "failed") and stays. The secrets are taken in
// the order given.
std::string Masked(std::string text, std::span<const std::string> secrets);

}  // namespace platform::postgres
