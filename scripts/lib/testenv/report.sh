# What scripts/testenv shows: `status` (what runs where), `inventory` (what
# each server holds, as tab-separated lines) and the tables the demo prints.
# shellcheck shell=bash

te_status() {
  local kind name major version source bindir port state what
  if [[ ! -f $TE_SERVERS ]]; then
    te_say "No environment is up in $TE_STATE."
    return 0
  fi
  te_say "Environment in $TE_STATE:"
  while read -r kind name major version source bindir port; do
    case $kind in
      redis)
        what="Redis $version"
        state=stopped
        [[ -f $TE_STATE/redis/redis.pid ]] && te_pid_is "$(cat "$TE_STATE/redis/redis.pid")" redis-server && state=running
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
  te_say "Repo-root files: $(cat "$TE_STATE/root")/.env and $(cat "$TE_STATE/root")/assets/tools/x64 (demo only)"
  te_say "Logs: $TE_LOGS"
}

# te_inventory: one tab-separated line per server:
#   cache    NAME VERSION PORT KEYS_DB0 KEYS_DB1
#   metadata NAME VERSION PORT TABLES
#   instance NAME VERSION PORT DATABASES ROLES SLOTS
# Lists are comma-separated and sorted, "-" when empty; VERSION is "down"
# when the server does not answer.
te_inventory() {
  local kind name major version source bindir port row keys0 keys1
  te_require_up
  while read -r kind name major version source bindir port; do
    case $kind in
      redis)
        keys0=$(te_redis -n 0 DBSIZE 2>/dev/null) || keys0=
        keys1=$(te_redis -n 1 DBSIZE 2>/dev/null) || keys1=
        if [[ -z $keys0 ]]; then version=down; fi
        printf 'cache\t%s\t%s\t%s\t%s\t%s\n' "$name" "$version" "$port" "${keys0:--}" "${keys1:--}"
        ;;
      meta)
        row=$(te_psql_as "$TE_META_USER" "$port" postgres -At -F $'\t' -c "
          SELECT current_setting('server_version'),
            coalesce((SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datname = '$TE_META_DB'), '-')" \
          2>/dev/null) || row=$'down\t-'
        local dbexists=${row#*$'\t'} tables=-
        if [[ $dbexists != - && $row != down* ]]; then
          tables=$(te_psql_as "$TE_META_USER" "$port" "$TE_META_DB" -At -c "
            SELECT coalesce(string_agg(tablename, ',' ORDER BY tablename), '-') FROM pg_tables
             WHERE schemaname NOT IN ('pg_catalog', 'information_schema')" 2>/dev/null) || tables=-
        fi
        version=${row%%$'\t'*}
        printf 'metadata\t%s\t%s\t%s\t%s\n' "$name" "${version%% *}" "$port" "$tables"
        ;;
      pg)
        row=$(te_psql_as testuser "$port" postgres -At -F $'\t' -c "
          SELECT current_setting('server_version'),
            coalesce((SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database
                       WHERE NOT datistemplate AND datname <> 'postgres'), '-'),
            coalesce((SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles
                       WHERE rolname NOT IN ('postgres', 'testuser') AND rolname NOT LIKE 'pg\_%'), '-'),
            coalesce((SELECT string_agg(slot_name, ',' ORDER BY slot_name) FROM pg_replication_slots), '-')" \
          2>/dev/null) || row=$'down\t-\t-\t-'
        version=${row%%$'\t'*}
        printf 'instance\t%s\t%s\t%s\t%s\n' "$name" "${version%% *}" "$port" "${row#*$'\t'}"
        ;;
    esac
  done <"$TE_SERVERS"
}

# te_count LIST: the number of entries of a comma list ("-" is none).
te_count() {
  if [[ $1 == - ]]; then printf '0'; else awk -F, '{ printf "%d", NF }' <<<"$1"; fi
}

# te_cell BEFORE [AFTER]: a count, or "before -> after".
te_cell() {
  if [[ $# -eq 1 ]]; then te_count "$1"; else printf '%s -> %s' "$(te_count "$1")" "$(te_count "$2")"; fi
}

# te_table BEFORE_FILE [AFTER_FILE]: the compact table of one inventory, or
# of two side by side, then the names behind the counts.
te_table() {
  local before=$1 after=${2:-} kind name version port a b c line
  local -a cmp=()
  printf '  %-27s %-8s %-12s %-10s %s\n' server version databases roles slots
  while IFS=$'\t' read -r kind name version port a b c; do
    [[ -n $after ]] && IFS=$'\t' read -r -a cmp <<<"$(awk -F'\t' -v n="$name" '$2 == n' "$after")"
    case $kind in
      cache)
        line="keys: db0 $a, db1 $b"
        [[ -n $after ]] && line="keys: db0 $a -> ${cmp[4]}, db1 $b -> ${cmp[5]}"
        printf '  %-27s %-8s %s\n' "$name (redis)" "$version" "$line"
        ;;
      metadata)
        line="database $TE_META_DB: $(te_count "$a") tables"
        [[ -n $after ]] && line="database $TE_META_DB: tables $(te_cell "$a" "${cmp[4]}")"
        printf '  %-27s %-8s %s\n' "$name" "$version" "$line"
        ;;
      instance)
        if [[ -n $after ]]; then
          printf '  %-27s %-8s %-12s %-10s %s\n' "$name" "$version" \
            "$(te_cell "$a" "${cmp[4]}")" "$(te_cell "$b" "${cmp[5]}")" "$(te_cell "$c" "${cmp[6]}")"
        else
          printf '  %-27s %-8s %-12s %-10s %s\n' "$name" "$version" "$(te_cell "$a")" "$(te_cell "$b")" "$(te_cell "$c")"
        fi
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
