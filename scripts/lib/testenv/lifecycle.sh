# Bringing the environment of scripts/testenv up and down.
# shellcheck shell=bash

te_require_up() {
  [[ -f $TE_SERVERS ]] || te_die "no environment is up in $TE_STATE (scripts/testenv up starts one)"
  [[ -n $TE_PSQL ]] || te_die "no PostgreSQL client (psql) is installed"
}

te_check_prerequisites() {
  local p
  for p in redis-cli setsid flock sha256sum $(te_is_root && echo runuser); do
    command -v "$p" >/dev/null || te_die "$p is not installed (scripts/lib/packages.sh lists what is needed)"
  done
  cache_server_program >/dev/null ||
    te_die "neither valkey-server nor redis-server is installed (scripts/lib/packages.sh lists what is needed)"
  for p in initdb pg_ctl postgres; do
    [[ -x $TE_DEBIAN_PG_BIN/$p ]] || te_die "Debian's PostgreSQL 15 server is not installed ($TE_DEBIAN_PG_BIN/$p)"
  done
  [[ -n $TE_PSQL ]] || te_die "no PostgreSQL client (psql) is installed"
  # The paths go into server settings in single quotes.
  [[ $TE_STATE =~ ^[A-Za-z0-9_./+-]+$ ]] || te_die "the state folder path may hold only letters, digits and _ . / + -"
  # A socket path is limited to 107 bytes.
  [[ ${#TE_SOCK} -le 90 ]] || te_die "the state folder path is too long for PostgreSQL's sockets; use a shorter --state"
  if te_is_root; then
    id postgres >/dev/null 2>&1 || te_die "the postgres OS user is missing (Debian's postgresql package makes it)"
    chmod 0711 "$TE_STATE"
    runuser -u postgres -- test -x "$TE_STATE" ||
      te_die "the postgres OS user cannot reach $TE_STATE; choose a state folder below directories it may enter"
  fi
}

# te_plan_servers: the servers file, with a free port and a build for each.
# Fields: kind name major version source bindir port; the cache's source is
# its program's name (valkey-server or redis-server).
te_plan_servers() {
  local entry name major program
  program=$(cache_server_program)
  {
    te_free_port
    printf 'redis cache - %s %s %s %s\n' "$(cache_server_version "$program")" \
      "$(basename "$program")" "$(dirname "$program")" "$TE_PORT"
    te_free_port
    printf 'meta metadata 15 %s debian %s %s\n' "$(te_server_version "$TE_DEBIAN_PG_BIN")" "$TE_DEBIAN_PG_BIN" "$TE_PORT"
    for entry in "${TE_INSTANCES[@]}"; do
      read -r name major _ <<<"$entry"
      te_free_port
      printf 'pg %s %s %s %s %s %s\n' "$name" "$major" "${TE_BUILD_VERSION[$major]}" \
        "${TE_BUILD_SOURCE[$major]}" "${TE_BUILD_BIN[$major]}" "$TE_PORT"
    done
  } >"$TE_SERVERS.new"
  mv -f "$TE_SERVERS.new" "$TE_SERVERS"
}

te_make_secrets() {
  {
    printf 'REDIS_PASSWORD=%s\n' "$(te_secret)"
    printf 'METADATA_PASSWORD=%s\n' "$(te_secret)"
    printf 'TEST_POSTGRES_PASSWORD=%s\n' "$(te_secret)"
  } | te_write_private "$TE_SECRETS"
  {
    printf '127.0.0.1:*:*:%s:%s\n' "$TE_META_USER" "$(te_secret_value METADATA_PASSWORD)"
    printf '127.0.0.1:*:*:testuser:%s\n' "$(te_secret_value TEST_POSTGRES_PASSWORD)"
  } | te_write_private "$TE_PGPASS"
}

# te_parallel FUNCTION NAME...: FUNCTION for every NAME at once; fails when
# any failed, after all have ended. What each writes on standard output is
# held and passed on in the order of the NAMEs, so the lines read the same
# however the jobs interleave.
te_parallel() {
  local fn=$1 name i rc=0 held
  local -a pids=()
  shift
  held=$(mktemp -d "$TE_STATE/.parallel.XXXXXX")
  for name in "$@"; do "$fn" "$name" >"$held/${#pids[@]}" & pids+=($!); done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || rc=1
    cat "$held/$i"
  done
  rm -rf "$held"
  return $rc
}

te_pg_names() { te_server_lines | awk '$1 != "redis" { print $2 }'; }
te_server_names() { te_server_lines | awk '{ print $2 }'; }

# te_start_server NAME: starts the cache or one PostgreSQL server.
te_start_server() {
  if [[ $(te_server_field "$1" 1) == redis ]]; then te_start_redis; else te_start_pg "$1"; fi
}

te_up_abort() {
  local rc=$1
  trap - EXIT
  if [[ $rc -ne 0 ]]; then
    te_say "testenv up failed; stopping what was started. Logs: $TE_LOGS" >&2
    te_down >/dev/null 2>&1 || true
  fi
  exit "$rc"
}

te_up() {
  local started
  [[ ! -f $TE_SERVERS ]] || te_die "an environment is already up in $TE_STATE (scripts/testenv status; down first)"
  # Bringing an environment up clears the folder's server data, so it must
  # be empty or one of ours.
  if [[ ! -f $TE_STATE/.testenv-state && -n $(ls -A "$TE_STATE") ]]; then
    te_die "$TE_STATE is neither empty nor a testenv state folder"
  fi
  : >"$TE_STATE/.testenv-state"
  te_check_prerequisites
  trap 'te_up_abort $?' EXIT
  trap 'exit 130' INT TERM HUP
  started=$(date +%s)
  rm -rf "$TE_STATE/pg" "$TE_STATE/redis" "$TE_SOCK" "$TE_PIDS" "$TE_LOGS"
  mkdir -p "$TE_LOGS" "$TE_PIDS"
  te_pg_owned "$TE_SOCK"
  printf '%s\n' "$TE_ROOT" >"$TE_STATE/root"
  te_say "PostgreSQL server builds (cache: $TE_CACHE)"
  te_fetch_builds || true
  valkey_ensure_build "$TE_REPO"
  te_make_secrets
  te_plan_servers
  [[ -z $TE_OWNER_PID ]] || te_start_watchdog
  te_say "Making the clusters (one initdb per build)"
  te_init_clusters
  te_say "Starting $(wc -l <"$TE_SERVERS") servers on 127.0.0.1"
  # shellcheck disable=SC2046
  te_parallel te_start_server $(te_server_names) || te_die "a server did not start"
  te_apply_port_overrides
  # shellcheck disable=SC2046
  te_parallel te_prepare_pg $(te_pg_names) || te_die "setting up the logins failed"
  te_say "Files for the command"
  te_write_settings
  te_note "settings: $TE_ENVFILE (mode 0600)"
  te_write_dotenv
  te_write_tools
  te_say "Environment up in $(($(date +%s) - started)) s; scripts/testenv status${TE_STATE_GIVEN:+ --state $TE_STATE} shows it."
  trap - EXIT INT TERM HUP
}

# te_down: stops everything that runs in the state folder. The logs stay;
# data, passwords and settings go.
te_down() {
  local pid name
  if [[ ! -f $TE_SERVERS ]]; then
    te_say "Nothing is up in $TE_STATE$([[ -n $TE_STATE_GIVEN ]] || printf ' nor in the demo'"'"'s %s' "$(te_default_state "$TE_REPO" demo)")."
    return 0
  fi
  [[ -z $TE_DEFAULT_STATE ]] || te_say "No environment is up in $TE_DEFAULT_STATE; stopping the one scripts/demo keeps."
  if [[ -z ${TE_IN_WATCHDOG:-} && -f $TE_PIDS/watchdog ]]; then
    pid=$(cat "$TE_PIDS/watchdog")
    if te_pid_is "$pid" _watch; then kill "$pid" 2>/dev/null || true; fi
  fi
  if [[ -f $TE_PIDS/sessions ]]; then
    while read -r pid; do
      if te_pid_is "$pid" pg_sleep; then kill "$pid" 2>/dev/null || true; fi
    done <"$TE_PIDS/sessions"
  fi
  te_say "Stopping the servers in $TE_STATE"
  te_stop_redis || true
  # shellcheck disable=SC2046
  te_parallel te_stop_pg $(te_pg_names) || true
  for name in $(te_pg_names); do
    if te_pg_running "$name"; then te_die "$name still runs; see $TE_LOGS/$name.log"; fi
  done
  te_remove_dotenv
  rm -rf "$TE_STATE/pg" "$TE_STATE/redis" "$TE_SOCK" "$TE_PIDS" "$TE_SECRETS" "$TE_PGPASS" "$TE_ENVFILE" "$TE_SERVERS"
  te_say "Everything stopped; logs stay in $TE_LOGS"
}

te_stop_named() {
  local name
  te_require_up
  [[ $# -gt 0 ]] || te_die "stop needs the names of servers (scripts/testenv status lists them)"
  for name in "$@"; do
    case $(te_server_field "$name" 1) in
      pg | meta) te_stop_pg "$name"; te_note "stopped $name" ;;
      redis) te_stop_redis; te_note "stopped $name" ;;
      *) te_die "no server named $name" ;;
    esac
  done
}

# te_start_named [NAME...]: starts the named servers, or every stopped one.
te_start_named() {
  local name
  te_require_up
  local -a names=("$@")
  [[ $# -gt 0 ]] || mapfile -t names < <(te_server_lines | awk '{ print $2 }')
  for name in "${names[@]}"; do
    case $(te_server_field "$name" 1) in
      pg | meta) te_pg_running "$name" || te_start_pg "$name" ;;
      redis) [[ $(te_redis PING 2>/dev/null) == PONG ]] || te_start_redis ;;
      *) te_die "no server named $name" ;;
    esac
  done
  te_apply_port_overrides
  # A server whose port changed needs new settings.
  te_write_settings_if_ports_changed
}

te_write_settings_if_ports_changed() {
  local entry name key
  for entry in "${TE_INSTANCES[@]}"; do
    read -r name _ key _ <<<"$entry"
    if [[ $(te_setting "$key") != "$(te_server_field "$name" 7)" ]]; then
      te_write_settings
      te_write_dotenv
      return 0
    fi
  done
}

# te_start_watchdog: a process that brings everything down once the owner
# process is gone, however it ended.
te_start_watchdog() {
  setsid "$TE_SELF" _watch --state "$TE_STATE" --owner-pid "$TE_OWNER_PID" \
    </dev/null >>"$TE_LOGS/watchdog.log" 2>&1 &
  printf '%s\n' "$!" >"$TE_PIDS/watchdog"
}

te_watch() {
  [[ $TE_OWNER_PID =~ ^[0-9]+$ ]] || te_die "_watch needs --owner-pid"
  while kill -0 "$TE_OWNER_PID" 2>/dev/null; do sleep 1; done
  TE_IN_WATCHDOG=1 te_down
}

te_fetch_command() {
  local rc=0
  te_say "PostgreSQL server builds (cache: $TE_CACHE)"
  te_fetch_builds || rc=$?
  return $rc
}

te_table_command() {
  local tmp
  if [[ $# -eq 0 ]]; then
    tmp=$(mktemp)
    te_inventory >"$tmp"
    te_table "$tmp"
    rm -f "$tmp"
  else
    te_table "$@"
  fi
}
