#!/usr/bin/env bash
# The same resets done by hand: one psql call per statement, as someone
# without the command would script it. The password comes from PGPASSWORD,
# the psql client binary from PSQL (the binary, not a wrapper of it).
#   PSQL=/usr/lib/postgresql/N/bin/psql reset_with_psql.sh HOST PORT...
set -uo pipefail

psql=${PSQL:?PSQL must name the psql client binary}
host=$1
shift

for port in "$@"; do
  q() { "$psql" -X -q -A -t -h "$host" -p "$port" -U testuser -d postgres -c "$1"; }

  slots=$(q "SELECT slot_name FROM pg_replication_slots WHERE slot_name LIKE 'dumpvault_basebackup_%' OR slot_name LIKE 'dumpvault_slot_%'") || exit 1
  for slot in $slots; do
    q "SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = '$slot' AND active" >/dev/null
    q "SELECT pg_drop_replication_slot('$slot')" >/dev/null || echo "could not drop replication slot $slot" >&2
  done

  dbs=$(q "SELECT datname FROM pg_database WHERE NOT datistemplate AND datname <> 'postgres'") || exit 1
  for db in $dbs; do
    q "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '$db' AND pid <> pg_backend_pid()" >/dev/null
    q "DROP DATABASE IF EXISTS \"$db\"" || exit 1
  done
  q "CREATE DATABASE testdb" || exit 1

  roles=$(q "SELECT rolname FROM pg_roles WHERE rolname NOT IN ('postgres', 'testuser') AND rolname NOT LIKE 'pg\_%' ESCAPE '\'") || exit 1
  for role in $roles; do
    q "REASSIGN OWNED BY \"$role\" TO testuser" >/dev/null 2>&1
    q "DROP OWNED BY \"$role\"" >/dev/null 2>&1
    q "DROP ROLE IF EXISTS \"$role\"" || echo "could not drop role $role" >&2
  done
  echo "reset $host:$port"
done
