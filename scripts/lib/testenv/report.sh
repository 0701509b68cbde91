# What scripts/testenv shows: `status` (what runs where), `inventory` (what
# each server holds, as tab-separated lines) and the tables the demo prints.
# shellcheck shell=bash

te_status() {
  local kind name major version source bindir port state what
  if [[ ! -f $TE_SERVERS ]]; then
    te_say "No environment is up in $TE_STATE."
    [[ -n $TE_STATE_GIVEN ]] ||
      te_say "scripts/demo keeps its environment in $(te_default_state "$TE_REPO" demo) (with --state DIR in DIR/testenv); scripts/testenv status --state DIR shows one elsewhere."
    return 0
  fi
  [[ -z $TE_DEFAULT_STATE ]] || te_say "No environment is up in $TE_DEFAULT_STATE; the demo's is up."
  te_say "Environment in $TE_STATE:"
  while read -r kind name major version source bindir port; do
    case $kind in
      redis)
        what="$(te_cache_product "$source") $version"
        state=stopped
        [[ -f $TE_STATE/redis/redis.pid ]] && te_pid_is "$(cat "$TE_STATE/redis/redis.pid")" "$source" && state=running
        ;;
      *)
        what="PostgreSQL $version"
        [[ $source == fallback ]] && what="$what (stands in for $major)"
        [[ $source == npm ]] && what="$what (npm build)"
        [[ $source == debian ]] && what="$what (Debian)"
        state=stopped
        te_pg_running "$name" && state=running
        ;;
    esac
    te_note "$(printf '%-27s %-8s 127.0.0.1:%-6s %s' "$name" "$state" "$port" "$what")"
  done <"$TE_SERVERS"
  te_say "Settings for the command: $TE_ENVFILE (mode 0600; secrets: $TE_SECRETS)"
  te_say "Repo-root files: $(cat "$TE_STATE/root")/.env and $(cat "$TE_STATE/root")/assets/tools/x64"
  te_say "Logs: $TE_LOGS"
}

# te_inventory: one tab-separated line per server:
#   cache    NAME VERSION PORT KEYS_DB0 KEYS_DB1
#   metadata NAME VERSION PORT TABLES SESSIONS
#   instance NAME VERSION PORT DATABASES ROLES SLOTS TESTDB_ROWS SESSIONS
# Lists are comma-separated and sorted, "-" when empty; VERSION is "down"
# when the server does not answer. TESTDB_ROWS counts the rows of every
# table in testdb ("-" without testdb); SESSIONS counts the sessions that
# `seed` holds open.
te_inventory() {
  local kind name major version source bindir port
  te_require_up
  while read -r kind name major version source bindir port; do
    case $kind in
      redis) te_inventory_cache "$name" "$version" "$port" ;;
      meta) te_inventory_metadata "$name" "$port" ;;
      pg) te_inventory_instance "$name" "$port" ;;
    esac
  done <"$TE_SERVERS"
}

te_inventory_cache() {
  local keys0 keys1 version=$2
  keys0=$(te_redis -n 0 DBSIZE 2>/dev/null) || keys0=
  keys1=$(te_redis -n 1 DBSIZE 2>/dev/null) || keys1=
  [[ -n $keys0 ]] || version=down
  printf 'cache\t%s\t%s\t%s\t%s\t%s\n' "$1" "$version" "$3" "${keys0:--}" "${keys1:--}"
}

# The sessions `seed` holds open, on every database of a server.
te_sessions_sql() {
  printf "(SELECT count(*) FROM pg_stat_activity WHERE application_name = '%s')" "$TE_SESSION_APP"
}

te_inventory_metadata() {
  local name=$1 port=$2 row tables=- version sessions
  row=$(te_psql_as "$TE_META_USER" "$port" postgres -At -F $'\t' -c "
    SELECT current_setting('server_version'), $(te_sessions_sql),
      EXISTS (SELECT 1 FROM pg_database WHERE datname = '$TE_META_DB')" 2>/dev/null) || row=$'down\t-\tf'
  if [[ $row == *$'\t't ]]; then
    tables=$(te_psql_as "$TE_META_USER" "$port" "$TE_META_DB" -At -c "
      SELECT coalesce(string_agg(tablename, ',' ORDER BY tablename), '-') FROM pg_tables
       WHERE schemaname NOT IN ('pg_catalog', 'information_schema')" 2>/dev/null) || tables=-
  fi
  IFS=$'\t' read -r version sessions _ <<<"$row"
  printf 'metadata\t%s\t%s\t%s\t%s\t%s\n' "$name" "${version%% *}" "$port" "$tables" "$sessions"
}

te_inventory_instance() {
  local name=$1 port=$2 row rows sessions
  row=$(te_psql_as testuser "$port" postgres -At -F $'\t' -c "
    SELECT current_setting('server_version'),
      coalesce((SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database
                 WHERE NOT datistemplate AND datname <> 'postgres'), '-'),
      coalesce((SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles
                 WHERE rolname NOT IN ('postgres', 'testuser') AND rolname NOT LIKE 'pg\_%'), '-'),
      coalesce((SELECT string_agg(slot_name, ',' ORDER BY slot_name) FROM pg_replication_slots), '-')" \
    2>/dev/null) || row=$'down\t-\t-\t-'
  # Every row of every table in testdb, counted exactly.
  rows=$(te_psql_as testuser "$port" testdb -At -c "
    SELECT coalesce(sum((xpath('/row/c/text()',
             query_to_xml(format('SELECT count(*) AS c FROM %I.%I', schemaname, tablename), false, true, '')))[1]::text::bigint), 0)
      FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema')" 2>/dev/null) || rows=-
  sessions=$(te_psql_as testuser "$port" postgres -At -c "SELECT $(te_sessions_sql)" 2>/dev/null) || sessions=-
  printf 'instance\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "${row%%$'\t'*}" "$port" "${row#*$'\t'}" "$rows" "$sessions"
}

# te_count LIST: the number of entries of a comma list ("-" is none).
te_count() {
  if [[ $1 == - ]]; then printf '0'; else awk -F, '{ printf "%d", NF }' <<<"$1"; fi
}

# te_cell BEFORE [AFTER]: a count, or "before -> after".
te_cell() {
  if [[ $# -eq 1 ]]; then te_count "$1"; else printf '%s -> %s' "$(te_count "$1")" "$(te_count "$2")"; fi
}

# te_number BEFORE [AFTER]: a number as it stands ("-" when unknown), or
# "before -> after".
te_number() {
  if [[ $# -eq 1 ]]; then printf '%s' "$1"; else printf '%s -> %s' "$1" "$2"; fi
}

TE_TABLE_FORMAT='  %-27s %-8s %-12s %-10s %-10s %-13s %s\n'

# te_table BEFORE_FILE [AFTER_FILE]: the compact table of one inventory, or
# of two side by side, then the names behind the counts.
te_table() {
  local before=$1 after=${2:-} kind name version port a b c d e
  local -a cmp=()
  # shellcheck disable=SC2059
  printf "$TE_TABLE_FORMAT" server version databases roles slots "testdb rows" "open sessions"
  while IFS=$'\t' read -r kind name version port a b c d e; do
    [[ -n $after ]] && IFS=$'\t' read -r -a cmp <<<"$(awk -F'\t' -v n="$name" '$2 == n' "$after")"
    case $kind in
      cache)
        [[ $version == down ]] || version="$(te_cache_product) $version"
        printf '  %-27s %-8s keys: db0 %s, db1 %s%s\n' "$name" "$version" "$(te_number "$a" ${after:+"${cmp[4]}"})" \
          "$(te_number "$b" ${after:+"${cmp[5]}"})" "$([[ -n $after && $b == "${cmp[5]}" ]] && echo ' (kept)')"
        ;;
      metadata)
        printf '  %-27s %-8s database %s: tables %s, open sessions %s\n' "$name" "$version" "$TE_META_DB" \
          "$(te_cell "$a" ${after:+"${cmp[4]}"})" "$(te_number "$b" ${after:+"${cmp[5]}"})"
        ;;
      instance)
        # shellcheck disable=SC2059
        printf "$TE_TABLE_FORMAT" "$name" "$version" "$(te_cell "$a" ${after:+"${cmp[4]}"})" \
          "$(te_cell "$b" ${after:+"${cmp[5]}"})" "$(te_cell "$c" ${after:+"${cmp[6]}"})" \
          "$(te_number "$d" ${after:+"${cmp[7]}"})" "$(te_number "$e" ${after:+"${cmp[8]}"})"
        ;;
    esac
  done <"$before"
  te_names "${after:-$before}"
}

# te_names FILE: the names behind the counts, once per group of instances
# that hold the same; the largest group is "the other N instances".
te_names() {
  awk -F'\t' '
    $1 == "instance" {
      key = "databases " $5 "; roles " $6 "; slots " $7
      gsub(",", " ", key); gsub(" -;", " none;", key); sub(" -$", " none", key)
      if (!(key in count)) { order[++n] = key; count[key] = 0; members[key] = "" }
      members[key] = members[key] (count[key] ? ", " : "") $2
      count[key]++
    }
    END {
      big = order[1]
      for (i = 2; i <= n; i++) if (count[order[i]] > count[big]) big = order[i]
      for (i = 1; i <= n; i++) {
        k = order[i]
        who = members[k]
        if (n == 1) who = "every instance"
        else if (k == big && count[k] > 2) who = "the other " count[k] " instances"
        printf "  %s: %s\n", who, k
      }
    }' "$1"
}
