/*
 * Makes close-on-exec pipes and defines the deleters of the libpq and hiredis handles here, so
 * that the header gets by with forward declarations of their types.
 */
#include "testsupport/handles.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

Pipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void FinishPgConn::operator()(PGconn* conn) const { PQfinish(conn); }
void FreeRedisContext::operator()(redisContext* c) const { redisFree(c); }
void FreeRedisReply::operator()(redisReply* r) const { freeReplyObject(r); }

}  // namespace testsupport
