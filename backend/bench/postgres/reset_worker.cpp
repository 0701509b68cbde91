// Resets the test instances at HOST on the given ports (at most fourteen,
// taken as the instance table's ports in its order) the way the command's
// third stage does, with up to N at once, and writes its log lines to
// standard output. Exits 1 at the first failure.
//   postgres_reset_worker [--jobs N] HOST PORT...

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmd/cleanup_test_db/stages.h"
#include "cmd/cleanup_test_db/walk.h"
#include "internal/config/instances.h"
#include "internal/platform/slog/text_handler.h"

int main(int argc, char** argv) {
  int jobs = 1;
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--jobs") {
    jobs = std::atoi(argv[2]);
    first = 3;
  }
  const int ports = argc - first - 1;
  if (ports < 1 || ports > static_cast<int>(config::kTestInstances.size()) || jobs < 1) {
    std::fputs("usage: postgres_reset_worker [--jobs N] HOST PORT... (1 to 14 ports)\n", stderr);
    return 2;
  }
  config::EnvVariables env;
  env.TestLocalhost = argv[first];
  for (int i = 0; i < ports; ++i) env.*config::kTestInstances[i].portField = argv[first + 1 + i];
  platform::slog::Logger log(platform::slog::NewTextHandler(platform::slog::NewFdSink(1), {}));
  // No metadata server is known here, so every database is dropped.
  const cleanup::MetadataServer none;
  const char* password = std::getenv("TEST_POSTGRES_PASSWORD");
  env.TestPostgresPassword = password != nullptr ? password : "";
  auto reset = [&](const platform::slog::Logger& l, std::string_view host, std::string_view label,
                   std::string_view port, cleanup::ConnectionBudget& connections) {
    return cleanup::resetOnePostgresContainer(l, host, label, port, env.TestPostgresPassword, none, connections);
  };
  if (auto r = cleanup::walkTestPostgresContainers(log, env, jobs, reset); !r) {
    log.Error("failed to reset test PG containers", {{"error", r.error()}});
    return 1;
  }
  return 0;
}
