// The walk over the fourteen test instances.

#include "cmd/cleanup_test_db/driver.h"

namespace cleanup {

std::vector<Container> testContainers(const config::EnvVariables& env) {
  return {
      {"logical-12", env.TestLogicalPostgres12Port},
      {"logical-13", env.TestLogicalPostgres13Port},
      {"logical-14", env.TestLogicalPostgres14Port},
      {"logical-15", env.TestLogicalPostgres15Port},
      {"logical-16", env.TestLogicalPostgres16Port},
      {"logical-17", env.TestLogicalPostgres17Port},
      {"logical-18", env.TestLogicalPostgres18Port},
      {"physical-17", env.TestPhysicalPostgres17Port},
      {"physical-18", env.TestPhysicalPostgres18Port},
      {"physical-17-no-summary", env.TestPhysicalPostgres17NoSummaryPort},
      {"physical-18-no-summary", env.TestPhysicalPostgres18NoSummaryPort},
      {"physical-17-tablespace", env.TestPhysicalPostgres17TablespacePort},
      {"physical-18-tablespace", env.TestPhysicalPostgres18TablespacePort},
      {"physical-17-restore-target", env.TestPhysicalPostgres17RestoreTargetPort},
  };
}

namespace {

std::unexpected<platform::Error> instanceError(const Container& c, const std::string& host, platform::Error cause) {
  return platform::Wrapf("PG " + std::string(c.label) + " on " + host + ":" + c.port, std::move(cause));
}

}  // namespace

Result<> walkTestPostgresContainers(const Logger& log, const config::EnvVariables& env, int /*jobs*/,
                                    InstanceStep step) {
  for (const Container& c : testContainers(env)) {
    if (c.port.empty()) continue;
    if (auto r = step(log, env.TestLocalhost, c.label, c.port); !r) {
      return instanceError(c, env.TestLocalhost, r.error());
    }
  }
  return {};
}

}  // namespace cleanup
