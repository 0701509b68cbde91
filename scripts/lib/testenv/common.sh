# Shared pieces of scripts/testenv: the table of servers, state paths,
# messages, running as the PostgreSQL owner, ports and secrets.
# shellcheck shell=bash

# The test instances, in the command's order: label, major version,
# settings key of its port, and what the instance stands for.
TE_INSTANCES=(
  "logical-12 12 TEST_LOGICAL_POSTGRES_12_PORT plain"
  "logical-13 13 TEST_LOGICAL_POSTGRES_13_PORT plain"
  "logical-14 14 TEST_LOGICAL_POSTGRES_14_PORT plain"
  "logical-15 15 TEST_LOGICAL_POSTGRES_15_PORT plain"
  "logical-16 16 TEST_LOGICAL_POSTGRES_16_PORT plain"
  "logical-17 17 TEST_LOGICAL_POSTGRES_17_PORT plain"
  "logical-18 18 TEST_LOGICAL_POSTGRES_18_PORT plain"
  "physical-17 17 TEST_PHYSICAL_POSTGRES_17_PORT summary"
  "physical-18 18 TEST_PHYSICAL_POSTGRES_18_PORT summary"
  "physical-17-no-summary 17 TEST_PHYSICAL_POSTGRES_17_NO_SUMMARY_PORT plain"
  "physical-18-no-summary 18 TEST_PHYSICAL_POSTGRES_18_NO_SUMMARY_PORT plain"
  "physical-17-tablespace 17 TEST_PHYSICAL_POSTGRES_17_TABLESPACE_PORT tablespace"
  "physical-18-tablespace 18 TEST_PHYSICAL_POSTGRES_18_TABLESPACE_PORT tablespace"
  "physical-17-restore-target 17 TEST_PHYSICAL_POSTGRES_17_RESTORE_TARGET_PORT plain"
)

# The metadata database and its owner (not a superuser: it may create
# databases, and owns the one the command drops and recreates).
TE_META_USER=dumpvault
TE_META_DB=dumpvault

# Debian's PostgreSQL 15: the metadata server, and the stand-in for any major
# whose build cannot be had.
TE_DEBIAN_PG_BIN=/usr/lib/postgresql/15/bin

te_say() { printf '%s\n' "$*"; }
te_note() { printf '  %s\n' "$*"; }
te_die() { printf 'testenv: %s\n' "$*" >&2; exit 1; }

# te_paths: derives every path of the state folder from TE_STATE.
te_paths() {
  TE_LOGS=$TE_STATE/logs
  TE_SERVERS=$TE_STATE/servers
  TE_ENVFILE=$TE_STATE/env
  TE_SECRETS=$TE_STATE/secrets
  TE_PGPASS=$TE_STATE/pgpass
  TE_SOCK=$TE_STATE/sock
  TE_PIDS=$TE_STATE/pids
}

te_is_root() { [[ $(id -u) -eq 0 ]]; }

# te_clone_out_of_reach REPO: we are root and the postgres OS user, which
# runs the servers, cannot reach the clone REPO (one in root's home).
te_clone_out_of_reach() { te_is_root && ! runuser -u postgres -- test -x "$1" 2>/dev/null; }

# te_default_state REPO KIND: the state folder of the environment KIND keeps
# for the clone REPO (testenv: `scripts/testenv up`, demo: scripts/demo):
# REPO/.cache/testenv or REPO/.cache/demo/testenv, unless the clone is out of
# the servers' reach; then a folder of its own, per clone, under KIND in the
# build cache (te_cache_dir).
te_default_state() {
  if te_clone_out_of_reach "$1"; then
    printf '%s\n' "$(te_cache_dir)/$2/$(printf '%s' "$1" | sha256sum | cut -c1-12)/testenv"
  elif [[ $2 == demo ]]; then
    printf '%s\n' "$1/.cache/demo/testenv"
  else
    printf '%s\n' "$1/.cache/testenv"
  fi
}

# te_make_state_outside REPO STATE: the folders above STATE, a folder that
# te_default_state chose under the build cache, each one the servers' OS
# users may pass; and the line that says where the environment lives.
te_make_state_outside() {
  install -d -m 0755 "$(dirname "$(dirname "$2")")" "$(dirname "$2")"
  printf 'The postgres OS user cannot reach %s, so the environment lives in %s.\n' "$1" "$2"
}

# te_find_state: without --state (or CLEANUP_TESTENV_STATE), a command that
# needs an environment takes the one scripts/demo keeps up when none is up in
# the default folder, so that every command finds what `status` finds. Sets
# TE_DEFAULT_STATE to the folder it looked in first when it switched.
TE_DEFAULT_STATE=
te_find_state() {
  local demo
  [[ -z $TE_STATE_GIVEN && ! -f $TE_SERVERS ]] || return 0
  demo=$(te_default_state "$TE_REPO" demo)
  [[ $demo != "$TE_STATE" && -f $demo/servers ]] || return 0
  TE_DEFAULT_STATE=$TE_STATE
  TE_STATE=$demo
  te_paths
}

# te_from_root CMD...: runs the program CMD from /. PostgreSQL's programs
# return to the working directory after looking up their own path and
# complain when they cannot (one their user may not enter, such as root's
# home); every path we hand them is absolute.
te_from_root() { (cd / && exec "$@"); }

# te_as_pg CMD...: runs the program CMD, from /, as the owner of the
# PostgreSQL servers, which refuse to run as root: the postgres OS user when
# we are root, else us.
te_as_pg() {
  if te_is_root; then te_from_root runuser -u postgres -- "$@"; else te_from_root "$@"; fi
}

# te_pg_owned DIR...: creates directories that the servers own.
te_pg_owned() {
  mkdir -p "$@"
  if te_is_root; then chown postgres:postgres "$@"; fi
  chmod 0700 "$@"
}

# te_client BIN: the newest installed client program BIN of Debian's packages.
te_client() {
  local d
  for d in $(printf '%s\n' /usr/lib/postgresql/*/bin | sort -t/ -k5,5 -rn); do
    if [[ -x $d/$1 ]]; then printf '%s\n' "$d/$1"; return 0; fi
  done
  return 1
}

# te_used_ports: every local TCP port in use, separated by blanks.
te_used_ports() {
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk '
    BEGIN { hex = "0123456789ABCDEF" }
    NR > 0 && $2 ~ /:/ {
      h = toupper(substr($2, index($2, ":") + 1)); n = 0
      for (i = 1; i <= length(h); i++) n = n * 16 + index(hex, substr(h, i, 1)) - 1
      printf " %d", n
    }'
}

declare -A TE_TAKEN_PORTS=()
TE_USED_PORTS=

# te_free_port: sets TE_PORT to a loopback TCP port that was free when this
# shell first looked and that it has not handed out yet (so call it outside
# $(...)). A port taken in between shows when the server starts.
te_free_port() {
  local p
  [[ -n $TE_USED_PORTS ]] || TE_USED_PORTS="$(te_used_ports) "
  while :; do
    p=$((20000 + SRANDOM % 40000))
    [[ -n ${TE_TAKEN_PORTS[$p]:-} || $TE_USED_PORTS == *" $p "* ]] && continue
    TE_TAKEN_PORTS[$p]=1
    TE_PORT=$p
    return 0
  done
}

# te_secret: a random password of hex digits, safe in every connection
# string, URL and .env form without quoting.
te_secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

# te_write_private FILE: writes standard input to FILE with mode 0600.
te_write_private() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  chmod 0600 "$tmp"
  cat >"$tmp"
  mv -f "$tmp" "$1"
}

# te_secret_value NAME: a secret from the state folder.
te_secret_value() {
  local k v
  while IFS='=' read -r k v; do
    if [[ $k == "$1" ]]; then printf '%s' "$v"; return 0; fi
  done <"$TE_SECRETS"
  return 1
}

# te_server_lines [KIND]: the lines of the servers file, all or of one kind.
# Fields: kind name major version source bindir port.
te_server_lines() {
  [[ -f $TE_SERVERS ]] || return 0
  if [[ -z ${1:-} ]]; then cat "$TE_SERVERS"; else awk -v k="$1" '$1 == k' "$TE_SERVERS"; fi
}

# te_psql_as USER PORT DB ARGS...: the client psql over loopback TCP with the
# password from the private pgpass file of the state folder.
te_psql_as() {
  local user=$1 port=$2 db=$3
  shift 3
  # Statements written to be run again (IF NOT EXISTS) say so in a NOTICE
  # each time; only warnings and errors are worth showing.
  PGOPTIONS='-c client_min_messages=warning' PGPASSFILE=$TE_PGPASS PGCONNECT_TIMEOUT=10 te_from_root "$TE_PSQL" -X -q -v ON_ERROR_STOP=1 \
    -h 127.0.0.1 -p "$port" -U "$user" -d "$db" "$@"
}

# te_pid_is PID WORD: true when PID runs and its command line holds WORD, so
# that we never signal a process that merely reused a recorded id.
te_pid_is() {
  [[ $1 =~ ^[0-9]+$ && -r /proc/$1/cmdline ]] || return 1
  # The process may end between the test and the read: that is a no, not news.
  tr '\0' ' ' 2>/dev/null </proc/"$1"/cmdline | grep -q -- "$2"
}
