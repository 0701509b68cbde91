#pragma once

// The test PostgreSQL instances the command resets, and what a
// test compares before and after a run.

#include <ostream>
#include <string>

#include "internal/config/instances.h"
#include "testsupport/pg_cluster.h"

namespace testsupport {

// The rows come from the command's own table, in the order it visits them.
using config::kTestInstances;
using config::TestInstance;

// Counts and places that tests name, from the table: how many instances,
// the place of the last, and --jobs with every instance at once.
inline constexpr size_t kInstanceCount = kTestInstances.size();
inline constexpr size_t kLastInstance = kInstanceCount - 1;
inline const std::string kAllAtOnce = std::to_string(kInstanceCount);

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
