# `scripts/testenv seed`: leaves the environment as a test run of the backup
# service leaves it. Seeding again tops up what is missing.
# shellcheck shell=bash

TE_SEED_DB0_KEYS=5000
TE_SEED_DB1_KEYS=100
TE_SESSION_APP=testenv-open-session

# te_seed_cache: thousands of keys in database 0, which the command empties,
# and a few in database 1, which it leaves alone.
te_seed_cache() {
  awk -v n0="$TE_SEED_DB0_KEYS" -v n1="$TE_SEED_DB1_KEYS" '
    function cmd(a, b, c,    s) {
      s = "*3\r\n$" length(a) "\r\n" a "\r\n$" length(b) "\r\n" b "\r\n$" length(c) "\r\n" c "\r\n"
      printf "%s", s
    }
    BEGIN {
      printf "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n"
      for (i = 1; i <= n0; i++) {
        if (i % 5 == 0) cmd("SET", "dumpvault:session:" i, "{\"user\":" i "}")
        else cmd("SET", "dumpvault:cache:backup:" i, "status=done;size=" i * 1024)
      }
      printf "*2\r\n$6\r\nSELECT\r\n$1\r\n1\r\n"
      for (i = 1; i <= n1; i++) cmd("SET", "kept:other-app:" i, "value " i)
    }' | te_redis --pipe >/dev/null
}

# te_seed_metadata: the tables a backend run leaves in its metadata database,
# and a session that stays connected to it.
te_seed_metadata() {
  local port
  port=$(te_server_field metadata 7)
  te_psql_as "$TE_META_USER" "$port" "$TE_META_DB" >/dev/null <<'EOF'
CREATE TABLE IF NOT EXISTS backups (id serial PRIMARY KEY, database_id int, status text, size_bytes bigint);
CREATE TABLE IF NOT EXISTS databases (id serial PRIMARY KEY, name text, port int);
CREATE TABLE IF NOT EXISTS notifiers (id serial PRIMARY KEY, kind text);
INSERT INTO databases (name, port) SELECT 'db_' || g, 5432 + g FROM generate_series(1, 20) g;
INSERT INTO backups (database_id, status, size_bytes) SELECT g % 20, 'done', g * 4096 FROM generate_series(1, 500) g;
INSERT INTO notifiers (kind) VALUES ('email'), ('webhook');
EOF
  te_hold_session "$TE_META_USER" "$port" "$TE_META_DB"
}

# te_seed_instance_sql FLAVOR: the leftovers of one test instance: databases
# (testdb among them), roles (one owning objects), replication slots of both
# patterns the command drops, and one slot of another name that it keeps.
te_seed_instance_sql() {
  cat <<'EOF'
SELECT format('CREATE DATABASE %I', n) FROM (VALUES ('testdb'), ('dump_target'), ('restore_2f9c')) v(n)
 WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = n) \gexec
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'backup_reader') THEN CREATE ROLE backup_reader LOGIN; END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'restore_owner') THEN CREATE ROLE restore_owner LOGIN CREATEDB; END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'pgadmin') THEN CREATE ROLE pgadmin; END IF;
END $$;
SELECT 'CREATE DATABASE dump_restore OWNER restore_owner'
 WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'dump_restore') \gexec
CREATE SCHEMA IF NOT EXISTS restore_area;
ALTER SCHEMA restore_area OWNER TO restore_owner;
CREATE TABLE IF NOT EXISTS restore_area.restored_rows (id int, payload text);
ALTER TABLE restore_area.restored_rows OWNER TO restore_owner;
GRANT SELECT ON restore_area.restored_rows TO backup_reader;
SELECT pg_create_physical_replication_slot(n) FROM (VALUES ('dumpvault_slot_4b1e'), ('dumpvault_basebackup_7c2d'), ('standby_keep')) v(n)
 WHERE NOT EXISTS (SELECT 1 FROM pg_replication_slots WHERE slot_name = n);
EOF
  if [[ $1 == tablespace ]]; then
    cat <<'EOF'
SELECT 'CREATE DATABASE restore_in_tablespace TABLESPACE extra_space'
 WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'restore_in_tablespace') \gexec
EOF
  fi
  cat <<'EOF'
\c testdb
CREATE TABLE IF NOT EXISTS leftover_rows AS SELECT g AS id, md5(g::text) AS payload FROM generate_series(1, 1000) g;
\c dump_target
CREATE TABLE IF NOT EXISTS restored_table AS SELECT g AS id FROM generate_series(1, 1000) g;
EOF
}

# te_hold_session USER PORT DB: a client that stays connected to DB (until
# the command terminates it, or `down`), unless one already is.
te_hold_session() {
  local user=$1 port=$2 db=$3 open
  open=$(te_psql_as "$user" "$port" postgres -At -c \
    "SELECT count(*) FROM pg_stat_activity WHERE application_name = '$TE_SESSION_APP' AND datname = '$db'")
  [[ $open -gt 0 ]] && return 0
  # From / (see te_from_root), as the process recorded below.
  (cd / && PGAPPNAME=$TE_SESSION_APP PGPASSFILE=$TE_PGPASS exec setsid "$TE_PSQL" -X -q -h 127.0.0.1 -p "$port" \
    -U "$user" -d "$db" -c 'SELECT pg_sleep(86400)') </dev/null >>"$TE_LOGS/sessions.log" 2>&1 &
  printf '%s\n' "$!" >>"$TE_PIDS/sessions"
  # Wait until the server lists it, so that what follows sees it.
  for _ in $(seq 1 100); do
    open=$(te_psql_as "$user" "$port" postgres -At -c \
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = '$TE_SESSION_APP' AND datname = '$db'")
    [[ $open -gt 0 ]] && return 0
    sleep 0.1
  done
  te_say "the session held open on $db did not connect: see $TE_LOGS/sessions.log" >&2
  return 1
}

te_seed_instance() {
  local name=$1 port
  port=$(te_server_field "$name" 7)
  if ! te_seed_instance_sql "$(te_flavor "$name")" | te_psql_as testuser "$port" postgres >/dev/null 2>"$TE_LOGS/seed-$name.log"; then
    te_say "seeding $name failed: see $TE_LOGS/seed-$name.log" >&2
    return 1
  fi
  te_hold_session testuser "$port" dump_target
}

te_seed() {
  local rc=0 p name
  local -a pids=()
  te_require_up
  te_say "Seeding leftovers"
  te_seed_cache & pids+=($!)
  te_seed_metadata & pids+=($!)
  for name in $(te_server_lines pg | awk '{ print $2 }'); do
    te_seed_instance "$name" & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  [[ $rc -eq 0 ]] || te_die "seeding failed"
  te_note "cache: $TE_SEED_DB0_KEYS keys in database 0, $TE_SEED_DB1_KEYS in database 1"
  te_note "metadata database $TE_META_DB: 3 tables and an open session"
  te_note "each test instance: databases testdb, dump_target (with an open session), dump_restore, restore_2f9c"
  te_note "  (and restore_in_tablespace on the tablespace ones); roles backup_reader, restore_owner (owns objects), pgadmin;"
  te_note "  slots dumpvault_slot_4b1e, dumpvault_basebackup_7c2d and standby_keep (which the command keeps)"
}
