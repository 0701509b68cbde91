#pragma once

// The test PostgreSQL instances, declared once for the command that resets
// them, the loader that requires their ports and the tests.

#include <array>
#include <string>

#include "internal/config/config.h"
#include "internal/config/fields.h"

namespace config {

// One test instance: the label it carries in log lines and errors, the
// setting key of its port, and the field of EnvVariables that holds the
// port (read it as env.*portField).
struct TestInstance {
  const char* label;
  const char* portKey;
  std::string EnvVariables::*portField;
};

// The instance labelled label whose port is in portField; its key is the
// one the settings list gives that field.
constexpr TestInstance testInstance(const char* label, std::string EnvVariables::*portField) {
  return {label, SettingKey(portField), portField};
}

// Every test instance, in the order the command resets them and the loader
// checks their ports; the fields are the consecutive PostgreSQL test ports
// of EnvVariables in declared order. Constant, safe to read from any thread.
// Their number, kTestInstances.size(), is the only count of instances.
inline constexpr std::array kTestInstances = {
    testInstance("logical-12", &EnvVariables::TestLogicalPostgres12Port),
    testInstance("logical-13", &EnvVariables::TestLogicalPostgres13Port),
    testInstance("logical-14", &EnvVariables::TestLogicalPostgres14Port),
    testInstance("logical-15", &EnvVariables::TestLogicalPostgres15Port),
    testInstance("logical-16", &EnvVariables::TestLogicalPostgres16Port),
    testInstance("logical-17", &EnvVariables::TestLogicalPostgres17Port),
    testInstance("logical-18", &EnvVariables::TestLogicalPostgres18Port),
    testInstance("physical-17", &EnvVariables::TestPhysicalPostgres17Port),
    testInstance("physical-18", &EnvVariables::TestPhysicalPostgres18Port),
    testInstance("physical-17-no-summary", &EnvVariables::TestPhysicalPostgres17NoSummaryPort),
    testInstance("physical-18-no-summary", &EnvVariables::TestPhysicalPostgres18NoSummaryPort),
    testInstance("physical-17-tablespace", &EnvVariables::TestPhysicalPostgres17TablespacePort),
    testInstance("physical-18-tablespace", &EnvVariables::TestPhysicalPostgres18TablespacePort),
    testInstance("physical-17-restore-target", &EnvVariables::TestPhysicalPostgres17RestoreTargetPort),
};

}  // namespace config
