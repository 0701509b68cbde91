// Resets the test instances at HOST on the given ports, in order, the way
// the command's third stage does, and writes its log lines to standard
// output. Exits 1 at the first failure.
//   postgres_reset_worker HOST PORT...

#include <cstdio>

#include "cmd/cleanup_test_db/stages.h"
#include "internal/platform/slog/text_handler.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: postgres_reset_worker HOST PORT...\n", stderr);
    return 2;
  }
  platform::slog::Logger log(platform::slog::NewTextHandler(platform::slog::NewFdSink(1), {}));
  for (int i = 2; i < argc; ++i) {
    std::string label = "instance-" + std::to_string(i - 1);
    if (auto r = cleanup::resetOnePostgresContainer(log, argv[1], label, argv[i]); !r) {
      log.Error("failed to reset test PG containers", {{"error", r.error()}});
      return 1;
    }
  }
  return 0;
}
