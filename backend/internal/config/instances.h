#pragma once

// The fourteen test PostgreSQL instances, declared once for the command
// that resets them, the loader that requires their ports and the tests.

#include <array>
#include <string>

#include "internal/config/config.h"

namespace config {

// One test instance: the label it carries in log lines and errors, the
// setting key of its port, and the field of EnvVariables that holds the
// port (read it as env.*portField).
struct TestInstance {
  const char* label;
  const char* portKey;
  std::string EnvVariables::*portField;
};

// Every test instance, in the order the command resets them and the loader
// checks their ports; the fields are the consecutive PostgreSQL test ports
// of EnvVariables in declared order. Constant, safe to read from any thread.
inline constexpr std::array<TestInstance, 14> kTestInstances = {{
    {"logical-12", "TEST_LOGICAL_POSTGRES_12_PORT", &EnvVariables::TestLogicalPostgres12Port},
    {"logical-13", "TEST_LOGICAL_POSTGRES_13_PORT", &EnvVariables::TestLogicalPostgres13Port},
    {"logical-14", "TEST_LOGICAL_POSTGRES_14_PORT", &EnvVariables::TestLogicalPostgres14Port},
    {"logical-15", "TEST_LOGICAL_POSTGRES_15_PORT", &EnvVariables::TestLogicalPostgres15Port},
    {"logical-16", "TEST_LOGICAL_POSTGRES_16_PORT", &EnvVariables::TestLogicalPostgres16Port},
    {"logical-17", "TEST_LOGICAL_POSTGRES_17_PORT", &EnvVariables::TestLogicalPostgres17Port},
    {"logical-18", "TEST_LOGICAL_POSTGRES_18_PORT", &EnvVariables::TestLogicalPostgres18Port},
    {"physical-17", "TEST_PHYSICAL_POSTGRES_17_PORT", &EnvVariables::TestPhysicalPostgres17Port},
    {"physical-18", "TEST_PHYSICAL_POSTGRES_18_PORT", &EnvVariables::TestPhysicalPostgres18Port},
    {"physical-17-no-summary", "TEST_PHYSICAL_POSTGRES_17_NO_SUMMARY_PORT",
     &EnvVariables::TestPhysicalPostgres17NoSummaryPort},
    {"physical-18-no-summary", "TEST_PHYSICAL_POSTGRES_18_NO_SUMMARY_PORT",
     &EnvVariables::TestPhysicalPostgres18NoSummaryPort},
    {"physical-17-tablespace", "TEST_PHYSICAL_POSTGRES_17_TABLESPACE_PORT",
     &EnvVariables::TestPhysicalPostgres17TablespacePort},
    {"physical-18-tablespace", "TEST_PHYSICAL_POSTGRES_18_TABLESPACE_PORT",
     &EnvVariables::TestPhysicalPostgres18TablespacePort},
    {"physical-17-restore-target", "TEST_PHYSICAL_POSTGRES_17_RESTORE_TARGET_PORT",
     &EnvVariables::TestPhysicalPostgres17RestoreTargetPort},
}};

}  // namespace config
