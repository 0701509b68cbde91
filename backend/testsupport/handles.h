#pragma once

// Test support: owners of the C handles the test support opens, each
// closed or freed exactly once when its owner goes away, as production
// owns its own. Move-only.

#include <cstdio>
#include <memory>

#include "internal/platform/fs/fd.h"

typedef struct pg_conn PGconn;
struct redisContext;
struct redisReply;

namespace testsupport {

using UniqueFd = platform::fs::UniqueFd;

// Both ends of a pipe, close-on-exec.
struct Pipe {
  UniqueFd read, write;
};
// A new pipe; throws std::runtime_error when none can be made.
Pipe MakePipe();

// A libpq connection, closed by PQfinish (a failed one too).
struct FinishPgConn {
  void operator()(PGconn* conn) const;
};
using PgConnPtr = std::unique_ptr<PGconn, FinishPgConn>;

// A hiredis connection and a reply of one, freed by hiredis.
struct FreeRedisContext {
  void operator()(redisContext* c) const;
};
using RedisContextPtr = std::unique_ptr<redisContext, FreeRedisContext>;
struct FreeRedisReply {
  void operator()(redisReply* r) const;
};
using RedisReplyPtr = std::unique_ptr<redisReply, FreeRedisReply>;

// A stdio stream, closed by fclose; a test that must know the close
// succeeded calls fclose on release() itself.
struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

}  // namespace testsupport
