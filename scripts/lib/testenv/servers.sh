# The servers of scripts/testenv: PostgreSQL clusters (made once per build and
# copied for further instances of it) and the cache (Valkey, else Redis).
# shellcheck shell=bash

te_pg_home() { printf '%s\n' "$TE_STATE/pg/$1"; }

# te_server_field NAME FIELD: one field of a server's line (see te_server_lines).
te_server_field() {
  awk -v n="$1" -v f="$2" '$2 == n { print $f; exit }' "$TE_SERVERS"
}

# te_flavor NAME: what a test instance stands for (plain, summary, tablespace).
te_flavor() {
  local entry name rest
  for entry in "${TE_INSTANCES[@]}"; do
    read -r name _ _ rest <<<"$entry"
    [[ $name == "$1" ]] && { printf '%s\n' "$rest"; return 0; }
  done
  printf 'plain\n'
}

# te_template_conf: the settings every cluster shares, appended to its
# postgresql.conf before the cluster is copied.
te_template_conf() {
  cat <<EOF

# scripts/testenv: a throwaway server on loopback.
listen_addresses = '127.0.0.1'
unix_socket_directories = '$TE_SOCK'
password_encryption = 'scram-sha-256'
fsync = off
synchronous_commit = off
shared_buffers = 16MB
max_connections = 30
log_line_prefix = '%m [%p] '
include_if_exists = 'testenv.conf'
EOF
}

# Loopback logins need the password; the socket, in a folder only the
# servers' owner can enter, trusts its callers.
te_template_hba() {
  cat <<'EOF'
local all all trust
local replication all trust
host all all 127.0.0.1/32 scram-sha-256
host replication all 127.0.0.1/32 scram-sha-256
EOF
}

# te_instance_conf NAME PORT: the settings of one instance.
te_instance_conf() {
  local major
  major=$(te_server_field "$1" 4)
  major=${major%%.*}
  printf "port = %s\ncluster_name = '%s'\n" "$2" "$1"
  if [[ $(te_flavor "$1") != plain && $major -ge 17 ]]; then
    printf 'summarize_wal = on\n'
  fi
}

# te_init_group BINDIR NAME...: one initdb for all servers of one build; the
# first one's cluster is copied for the others.
te_init_group() {
  local bindir=$1 first=$2 name data
  shift
  data=$(te_pg_home "$first")/data
  te_pg_owned "$(te_pg_home "$first")"
  if ! te_as_pg "$bindir/initdb" -D "$data" -U postgres --auth=trust --encoding=UTF8 --locale=C --no-sync \
    >"$TE_LOGS/initdb-$first.log" 2>&1; then
    te_say "initdb with $bindir failed: see $TE_LOGS/initdb-$first.log" >&2
    return 1
  fi
  te_template_conf | te_as_pg tee -a "$data/postgresql.conf" >/dev/null || return 1
  te_template_hba | te_as_pg tee "$data/pg_hba.conf" >/dev/null || return 1
  for name in "${@:2}"; do
    te_pg_owned "$(te_pg_home "$name")"
    cp -a "$data" "$(te_pg_home "$name")/data" || return 1
  done
}

# te_init_clusters: makes the cluster of every PostgreSQL server, one job per
# build, in parallel.
te_init_clusters() {
  local bindir rc=0 p
  local -a pids=()
  for bindir in $(awk '$1 != "redis" { print $6 }' "$TE_SERVERS" | sort -u); do
    # shellcheck disable=SC2046
    te_init_group "$bindir" $(awk -v b="$bindir" '$1 != "redis" && $6 == b { print $2 }' "$TE_SERVERS") &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  return $rc
}

# te_start_pg NAME: starts one PostgreSQL server and waits until it accepts
# connections. A port that someone took since we chose it is replaced; the
# new one is left in the server's port.override for te_apply_port_overrides.
te_start_pg() {
  local name=$1 home data bindir port log try
  home=$(te_pg_home "$name")
  data=$home/data
  bindir=$(te_server_field "$name" 6)
  port=$(te_server_field "$name" 7)
  log=$TE_LOGS/$name.log
  [[ -f $log ]] || { : >"$log"; te_is_root && chown postgres:postgres "$log"; }
  if te_as_pg "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1; then return 0; fi
  for try in 1 2 3; do
    te_instance_conf "$name" "$port" | te_as_pg tee "$data/testenv.conf" >/dev/null
    if te_as_pg "$bindir/pg_ctl" -D "$data" -l "$log" -w -t 60 -s start >/dev/null 2>&1; then
      [[ $try -gt 1 ]] && printf '%s\n' "$port" >"$home/port.override"
      te_note "$(printf 'up  %-27s PostgreSQL %-6s 127.0.0.1:%s' "$name" "$(te_server_field "$name" 4)" "$port")"
      return 0
    fi
    grep -q -e 'could not bind' -e 'Address already in use' "$log" || break
    TE_USED_PORTS=
    te_free_port
    port=$TE_PORT
  done
  te_say "could not start $name: see $log" >&2
  return 1
}

# te_apply_port_overrides: writes the ports that te_start_pg had to change
# into the servers file.
te_apply_port_overrides() {
  local f name
  for f in "$TE_STATE"/pg/*/port.override; do
    [[ -f $f ]] || continue
    name=$(basename "$(dirname "$f")")
    awk -v n="$name" -v p="$(cat "$f")" '$2 == n { $7 = p } { print }' "$TE_SERVERS" >"$TE_SERVERS.new"
    mv -f "$TE_SERVERS.new" "$TE_SERVERS"
    rm -f "$f"
  done
}

# te_stop_pg NAME: stops one PostgreSQL server if it runs: fast shutdown,
# then immediate, then the postmaster is killed.
te_stop_pg() {
  local name=$1 data bindir pid
  data=$(te_pg_home "$name")/data
  bindir=$(te_server_field "$name" 6)
  [[ -f $data/postmaster.pid ]] || return 0
  te_as_pg "$bindir/pg_ctl" -D "$data" -m fast -w -t 30 -s stop >/dev/null 2>&1 && return 0
  te_as_pg "$bindir/pg_ctl" -D "$data" -m immediate -w -t 10 -s stop >/dev/null 2>&1 && return 0
  pid=$(head -n1 "$data/postmaster.pid" 2>/dev/null || true)
  if te_pid_is "$pid" postgres; then kill -KILL "$pid" 2>/dev/null || true; fi
}

# te_pg_running NAME: whether the server's postmaster runs.
te_pg_running() {
  local data bindir
  data=$(te_pg_home "$1")/data
  bindir=$(te_server_field "$1" 6)
  [[ -f $data/postmaster.pid ]] && te_as_pg "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1
}

# te_admin_sql NAME: runs standard input as the postgres superuser over the
# server's socket. Failing statements are not echoed into the server log, so
# that a password in one never lands there.
te_admin_sql() {
  local port
  port=$(te_server_field "$1" 7)
  { printf 'SET log_min_error_statement = panic;\n'; cat; } |
    te_as_pg "$TE_PSQL" -X -q -v ON_ERROR_STOP=1 -h "$TE_SOCK" -p "$port" -U postgres -d postgres >/dev/null
}

# te_prepare_pg NAME: the logins of a started server: testuser (a superuser,
# as the backup service's test setup has it) on a test instance; the owner
# of the metadata database on the metadata server.
te_prepare_pg() {
  local name=$1 home
  home=$(te_pg_home "$name")
  if [[ $(te_server_field "$name" 1) == meta ]]; then
    printf "CREATE ROLE %s LOGIN CREATEDB PASSWORD '%s';\nCREATE DATABASE %s OWNER %s;\n" \
      "$TE_META_USER" "$(te_secret_value METADATA_PASSWORD)" "$TE_META_DB" "$TE_META_USER" | te_admin_sql "$name"
    return
  fi
  printf "CREATE ROLE testuser SUPERUSER LOGIN PASSWORD '%s';\n" "$(te_secret_value TEST_POSTGRES_PASSWORD)" |
    te_admin_sql "$name" || return 1
  if [[ $(te_flavor "$name") == tablespace ]]; then
    te_pg_owned "$home/tablespace"
    printf "CREATE TABLESPACE extra_space LOCATION '%s';\n" "$home/tablespace" | te_admin_sql "$name"
  fi
}

# te_cache_product [PROGRAM]: what the cache runs on, "Valkey" or "Redis",
# from the name of its program (by default the one the servers file names).
# shellcheck disable=SC2120 # te_status passes the program it has read
te_cache_product() {
  local program=${1:-$(te_server_field cache 5)}
  if [[ $program == valkey-server ]]; then printf 'Valkey\n'; else printf 'Redis\n'; fi
}

# te_start_redis: the cache server (valkey-server, else redis-server) with a
# password, as the redis OS user when we are root.
te_start_redis() {
  local dir=$TE_STATE/redis port log pw i program
  port=$(te_server_field cache 7)
  program=$(te_server_field cache 6)/$(te_server_field cache 5)
  log=$TE_LOGS/redis.log
  pw=$(te_secret_value REDIS_PASSWORD)
  mkdir -p "$dir"
  chmod 0700 "$dir"
  : >"$log"
  te_write_private "$dir/redis.conf" <<EOF
bind 127.0.0.1
port $port
protected-mode yes
requirepass $pw
daemonize yes
pidfile $dir/redis.pid
logfile $log
dir $dir
save ""
appendonly no
EOF
  local -a as=(te_from_root)
  if te_is_root && id redis >/dev/null 2>&1; then
    chown -R redis:redis "$dir" "$log"
    as=(te_from_root runuser -u redis --)
  fi
  if ! "${as[@]}" "$program" "$dir/redis.conf" >>"$log" 2>&1; then
    te_say "could not start the cache: see $log" >&2
    return 1
  fi
  for i in $(seq 1 100); do
    if [[ $(te_redis PING 2>/dev/null) == PONG ]]; then
      te_note "$(printf 'up  %-27s %-17s 127.0.0.1:%s' cache "$(te_cache_product) $(te_server_field cache 4)" "$port")"
      return 0
    fi
    sleep 0.1
  done
  te_say "the cache did not answer: see $log" >&2
  return 1
}

# te_redis ARGS...: redis-cli against the cache; the password travels in the
# environment, not on the command line.
te_redis() {
  REDISCLI_AUTH=$(te_secret_value REDIS_PASSWORD) redis-cli -h 127.0.0.1 -p "$(te_server_field cache 7)" "$@"
}

te_stop_redis() {
  local pidfile=$TE_STATE/redis/redis.pid pid program
  [[ -f $pidfile ]] || return 0
  pid=$(cat "$pidfile")
  program=$(te_server_field cache 5)
  te_redis SHUTDOWN NOSAVE >/dev/null 2>&1 || true
  for _ in $(seq 1 50); do te_pid_is "$pid" "$program" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
