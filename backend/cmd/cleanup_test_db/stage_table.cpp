// The command's stages, one row each, in the order a run calls them: what
// each is called, what of its settings is checked before any stage, its
// real and its dry run, and the line its failure ends the run with.

#include <string_view>

#include "cmd/cleanup_test_db/driver.h"
#include "cmd/cleanup_test_db/dry_run.h"
#include "cmd/cleanup_test_db/stages.h"
#include "cmd/cleanup_test_db/walk.h"

namespace cleanup {

namespace {

// The metadata stage's own parse of its connection string.
Result<> checkMetadataSettings(const Logger&, const config::EnvVariables& env) {
  if (auto dsn = metadataSystemDsn(env); !dsn) return platform::Fail(dsn.error());
  return {};
}

// Every instance port the walk would visit, through the walk itself, so
// that a refused port reads exactly as it would when its turn came.
Result<> checkInstanceSettings(const Logger& log, const config::EnvVariables& env) {
  return walkTestPostgresContainers(log, env, 1,
                                    [](const Logger&, std::string_view, std::string_view, std::string_view port,
                                       ConnectionBudget&) { return checkInstancePort(port); });
}

// The real run stops at the first instance that fails; the dry run
// visits every instance whatever failed. Both know what the metadata
// stage learned, so that the metadata database is kept where an instance
// is its server.
Result<> resetTestPostgresContainers(const Logger& log, const config::EnvVariables& env, RunState& run) {
  return walkTestPostgresContainers(
      log, env, run.jobs,
      [&](const Logger& l, std::string_view host, std::string_view label, std::string_view port,
          ConnectionBudget& connections) {
        return resetOnePostgresContainer(l, host, label, port, env.TestPostgresPassword, run.metadata, connections);
      },
      WalkMode::StopAtFirstFailure);
}

Result<> dryRunTestPostgresContainers(const Logger& log, const config::EnvVariables& env, RunState& run) {
  return walkTestPostgresContainers(
      log, env, run.jobs,
      [&](const Logger& l, std::string_view host, std::string_view label, std::string_view port,
          ConnectionBudget&) {
        return dryRunOnePostgresContainer(l, host, label, port, env.TestPostgresPassword, run.metadata, run.totals);
      },
      WalkMode::VisitAll);
}

}  // namespace

std::span<const StageRow> cleanupStages() {
  static const StageRow kStages[] = {
      {"Valkey", nullptr,  //
       [](const Logger& log, const config::EnvVariables&, RunState&) { return resetValkey(log); },
       [](const Logger& log, const config::EnvVariables&, RunState& run) { return dryRunValkey(log, run.totals); },
       "failed to reset Valkey"},
      {"metadata DB", checkMetadataSettings,
       [](const Logger& log, const config::EnvVariables& env, RunState& run) {
         return resetMetadataDb(log, env, run.metadata);
       },
       [](const Logger& log, const config::EnvVariables& env, RunState& run) {
         return dryRunMetadataDb(log, env, run.metadata);
       },
       "failed to reset metadata DB"},
      {"test PG containers", checkInstanceSettings, resetTestPostgresContainers, dryRunTestPostgresContainers,
       "failed to reset test PG containers"},
  };
  return kStages;
}

}  // namespace cleanup
