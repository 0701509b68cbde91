#!/usr/bin/env bash
# The resets as one psql session per instance runs them: the statements of
# the command's reset, one after another on one connection, with no
# client of our own in between. The password comes from PGPASSWORD, the
# psql client binary from PSQL.
#   PSQL=/usr/lib/postgresql/N/bin/psql reset_in_one_psql.sh HOST PORT...
set -uo pipefail

psql=${PSQL:?PSQL must name the psql client binary}
host=$1
shift

for port in "$@"; do
  q() { "$psql" -X -q -A -t -h "$host" -p "$port" -U testuser -d postgres "$@"; }
  # The lists are read first, as the command reads each before acting on it.
  {
    q -c "SELECT format('SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = %L AND active; SELECT pg_drop_replication_slot(%L);', slot_name, slot_name) FROM pg_replication_slots WHERE slot_name LIKE 'dumpvault_basebackup_%' OR slot_name LIKE 'dumpvault_slot_%'" || exit 1
    q -c "SELECT format('SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %L AND pid <> pg_backend_pid(); DROP DATABASE IF EXISTS %I;', datname, datname) FROM pg_database WHERE NOT datistemplate AND datname <> 'postgres'" || exit 1
    echo "CREATE DATABASE testdb;"
    q -c "SELECT format('REASSIGN OWNED BY %I TO testuser; DROP OWNED BY %I; DROP ROLE IF EXISTS %I;', rolname, rolname, rolname) FROM pg_roles WHERE rolname NOT IN ('postgres', 'testuser') AND left(rolname, 3) <> 'pg_'" || exit 1
  } | q -f - >/dev/null 2>&1 || exit 1
  echo "reset $host:$port"
done
