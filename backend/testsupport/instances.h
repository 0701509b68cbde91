#pragma once

// The fourteen test PostgreSQL instances the command resets, and what a
// test compares before and after a run.

#include <array>
#include <ostream>
#include <string>

#include "testsupport/pg_cluster.h"

namespace testsupport {

struct TestInstance {
  const char* label;
  const char* portKey;  // the setting that holds its port
};

// In the order the command visits them.
inline constexpr std::array<TestInstance, 14> kTestInstances = {{
    {"logical-12", "TEST_LOGICAL_POSTGRES_12_PORT"},
    {"logical-13", "TEST_LOGICAL_POSTGRES_13_PORT"},
    {"logical-14", "TEST_LOGICAL_POSTGRES_14_PORT"},
    {"logical-15", "TEST_LOGICAL_POSTGRES_15_PORT"},
    {"logical-16", "TEST_LOGICAL_POSTGRES_16_PORT"},
    {"logical-17", "TEST_LOGICAL_POSTGRES_17_PORT"},
    {"logical-18", "TEST_LOGICAL_POSTGRES_18_PORT"},
    {"physical-17", "TEST_PHYSICAL_POSTGRES_17_PORT"},
    {"physical-18", "TEST_PHYSICAL_POSTGRES_18_PORT"},
    {"physical-17-no-summary", "TEST_PHYSICAL_POSTGRES_17_NO_SUMMARY_PORT"},
    {"physical-18-no-summary", "TEST_PHYSICAL_POSTGRES_18_NO_SUMMARY_PORT"},
    {"physical-17-tablespace", "TEST_PHYSICAL_POSTGRES_17_TABLESPACE_PORT"},
    {"physical-18-tablespace", "TEST_PHYSICAL_POSTGRES_18_TABLESPACE_PORT"},
    {"physical-17-restore-target", "TEST_PHYSICAL_POSTGRES_17_RESTORE_TARGET_PORT"},
}};

// What a reset changes on a cluster, each list sorted and comma-separated:
// the non-template databases, the roles but the built-in pg_ ones, and the
// replication slots.
struct InstanceState {
  std::string databases, roles, slots;
  bool operator==(const InstanceState&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const InstanceState& s) {
  return os << "{" << s.databases << " | " << s.roles << " | " << s.slots << "}";
}

inline InstanceState StateOf(const PgCluster& c) {
  return {c.QueryOne("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE NOT datistemplate"),
          c.QueryOne("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE rolname NOT LIKE 'pg\\_%'"),
          c.QueryOne("SELECT coalesce(string_agg(slot_name, ',' ORDER BY slot_name), '') FROM pg_replication_slots")};
}

}  // namespace testsupport
