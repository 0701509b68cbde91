# The files scripts/testenv leaves for the command: the settings of the
# environment, the ".env" at the root, and the client tools tree.
# shellcheck shell=bash

TE_DOTENV_MARK="# Written by scripts/testenv for its environment"

# te_write_settings: the command's settings for this environment, NAME=VALUE
# a line in the ".env" form (which a shell can source too), in the state
# folder (mode 0600: it holds the passwords).
te_write_settings() {
  local entry name key dsn minio console azurite nas
  dsn="host=127.0.0.1 port=$(te_server_field metadata 7) user=$TE_META_USER"
  dsn="$dsn password=$(te_secret_value METADATA_PASSWORD) dbname=$TE_META_DB sslmode=disable"
  # Nothing listens on these: the shared loader requires them in testing mode.
  te_free_port; minio=$TE_PORT
  te_free_port; console=$TE_PORT
  te_free_port; azurite=$TE_PORT
  te_free_port; nas=$TE_PORT
  {
    printf 'ENV_MODE=development\n'
    printf 'DATABASE_DSN=%s\n' "$dsn"
    printf 'TEST_DATABASE_DSN=%s\n' "$dsn"
    printf 'VALKEY_HOST=127.0.0.1\n'
    printf 'VALKEY_PORT=%s\n' "$(te_server_field cache 7)"
    printf 'VALKEY_PASSWORD=%s\n' "$(te_secret_value REDIS_PASSWORD)"
    printf 'VALKEY_IS_SSL=false\n'
    printf 'TEST_LOCALHOST=127.0.0.1\n'
    for entry in "${TE_INSTANCES[@]}"; do
      read -r name _ key _ <<<"$entry"
      printf '%s=%s\n' "$key" "$(te_server_field "$name" 7)"
    done
    printf 'TEST_POSTGRES_PASSWORD=%s\n' "$(te_secret_value TEST_POSTGRES_PASSWORD)"
    printf 'TEST_MINIO_PORT=%s\nTEST_MINIO_CONSOLE_PORT=%s\n' "$minio" "$console"
    printf 'TEST_AZURITE_BLOB_PORT=%s\nTEST_NAS_PORT=%s\n' "$azurite" "$nas"
  } | while IFS='=' read -r name key; do te_dotenv_line "$name" "$key"; done | te_write_private "$TE_ENVFILE"
}

# te_env_path: where the settings file of the environment is, for a shell
# to load: set -a; . "$(scripts/testenv env)"; set +a
te_env_path() {
  te_require_up
  printf '%s\n' "$TE_ENVFILE"
}

# te_settings: the settings file as NAME VALUE pairs, one a line, unquoted.
te_settings() {
  local k v
  while IFS='=' read -r k v; do
    [[ $v == \'*\' ]] && v=${v:1:-1}
    printf '%s\t%s\n' "$k" "$v"
  done <"$TE_ENVFILE"
}

# te_setting KEY: one value from the settings file.
te_setting() {
  local k v
  while IFS=$'\t' read -r k v; do
    [[ $k == "$1" ]] && { printf '%s' "$v"; return 0; }
  done < <(te_settings)
  return 1
}

# te_dotenv_body: the ".env" text: .env.example with this environment's
# values in place, or the settings alone when there is no example. Settings
# that would reach past this environment (overrides, log shipping) are left
# empty.
te_dotenv_body() {
  local example=$TE_REPO/.env.example line key
  local -A ours=() seen=()
  while IFS=$'\t' read -r key line; do ours[$key]=$line; done < <(te_settings)
  if [[ -f $example ]]; then
    while IFS= read -r line || [[ -n $line ]]; do
      if [[ $line =~ ^[[:space:]]*(export[[:space:]]+)?([A-Za-z0-9_.]+)[[:space:]]*[=:] ]]; then
        key=${BASH_REMATCH[2]}
        if [[ -n ${ours[$key]+set} ]]; then
          te_dotenv_line "$key" "${ours[$key]}"
          seen[$key]=1
          continue
        elif [[ $key == DANGEROUS_* || $key == VICTORIA_LOGS_* ]]; then
          printf '%s=\n' "$key"
          continue
        fi
      fi
      printf '%s\n' "$line"
    done <"$example"
  fi
  local first=1
  while IFS=$'\t' read -r key line; do
    [[ -n ${seen[$key]:-} ]] && continue
    if ((first)); then printf '\n# The environment of scripts/testenv\n'; first=0; fi
    te_dotenv_line "$key" "$line"
  done < <(te_settings)
}

# A value with blanks goes in single quotes, which the ".env" reader takes
# literally.
te_dotenv_line() {
  if [[ $2 == *" "* ]]; then printf "%s='%s'\n" "$1" "$2"; else printf '%s=%s\n' "$1" "$2"; fi
}

te_sum() { sha256sum | awk '{ print $1 }'; }

# te_dotenv_is_ours FILE: the file is one we wrote and nobody changed since:
# its first line carries the checksum of the rest.
te_dotenv_is_ours() {
  local head sum
  head=$(head -n1 "$1")
  [[ $head == "$TE_DOTENV_MARK"* ]] || return 1
  sum=${head##*sha256=}
  [[ $sum == "$(tail -n +2 "$1" | te_sum)" ]]
}

# te_dotenv_state FILE: the state folder a ".env" of ours was written for.
te_dotenv_state() {
  head -n1 "$1" | sed -n "s|^$TE_DOTENV_MARK (\(.*\)); it replaces .*|\1|p"
}

# te_write_dotenv: the root's ".env", unless one is there that we did not
# write, or wrote for another environment that is still up (then --force
# replaces it).
te_write_dotenv() {
  local dotenv=$TE_ROOT/.env body other
  if [[ -e $dotenv && $TE_FORCE -eq 0 ]]; then
    if ! te_dotenv_is_ours "$dotenv"; then
      te_note "kept the existing $dotenv (not written by testenv; --force replaces it)"
      te_note "this environment's settings are in $TE_ENVFILE"
      return 0
    fi
    other=$(te_dotenv_state "$dotenv")
    if [[ $other != "$TE_STATE" && -f $other/servers ]]; then
      te_note "kept the existing $dotenv (written for the environment up in $other; --force replaces it)"
      te_note "this environment's settings are in $TE_ENVFILE"
      return 0
    fi
  fi
  body=$(te_dotenv_body)
  printf '%s (%s); it replaces this file while this checksum matches: sha256=%s\n%s\n' \
    "$TE_DOTENV_MARK" "$TE_STATE" "$(printf '%s\n' "$body" | te_sum)" "$body" | te_write_private "$dotenv"
  te_note "wrote $dotenv (mode 0600)"
}

# te_remove_dotenv: removes the root's ".env" when we wrote it for this
# environment and nobody changed it since: its servers are going away.
te_remove_dotenv() {
  local root dotenv
  root=$(cat "$TE_STATE/root" 2>/dev/null) || return 0
  dotenv=$root/.env
  [[ -f $dotenv ]] && te_dotenv_is_ours "$dotenv" || return 0
  [[ $(te_dotenv_state "$dotenv") == "$TE_STATE" ]] || return 0
  rm -f "$dotenv"
  te_note "removed $dotenv (written for this environment)"
}

# te_client_for VERSION PROGRAM: the installed client program for a version:
# the same major's when installed, else the newest that has it.
te_client_for() {
  if [[ -x /usr/lib/postgresql/$1/bin/$2 ]]; then
    printf '%s\n' "/usr/lib/postgresql/$1/bin/$2"
  else
    te_client "$2"
  fi
}

# te_tools_clients "VERSION MAJOR"...: which client each version's folder got,
# as "client 15 for PostgreSQL 12-18" or "client 17 for PostgreSQL 12-14,
# 16-18; client 15 for PostgreSQL 15" (MAJOR "none": no client at all).
te_tools_clients() {
  printf '%s\n' "$@" | awk '
    function run(c) { return start[c] (last[c] > start[c] ? "-" last[c] : "") }
    {
      v = $1; c = $2
      if (!(c in text)) { order[++n] = c; text[c] = ""; start[c] = v }
      else if (v != last[c] + 1) { text[c] = text[c] run(c) ", "; start[c] = v }
      last[c] = v
    }
    END {
      for (i = 1; i <= n; i++) {
        c = order[i]
        printf "%s%s for PostgreSQL %s", (i > 1 ? "; " : ""), (c == "none" ? "no client" : "client " c), text[c] run(c)
      }
      print ""
    }'
}

te_tools_tree() { printf '%s\n' "$TE_ROOT/assets/tools/x64/postgresql"; }
te_tools_are_ours() { [[ ! -d $(te_tools_tree) || -f $(te_tools_tree)/.testenv || $TE_FORCE -eq 1 ]]; }

# te_tools_command: the tools tree alone, for servers of one's own; a tree
# testenv did not make is an error here, not a note.
te_tools_command() {
  te_tools_are_ours || te_die "$(te_tools_tree) was not made by testenv; --force replaces it"
  te_write_tools
}

# te_write_tools: assets/tools/x64 for the client tools check, PostgreSQL
# only: the machine's client programs linked into every version's bin folder;
# a program no installed version has becomes a script that says so and fails.
te_write_tools() {
  local tree v p bin src stubs=() clients=()
  tree=$(te_tools_tree)
  if ! te_tools_are_ours; then
    te_note "kept the existing $tree (not made by testenv; --force replaces it)"
    return 0
  fi
  rm -rf "$tree"
  mkdir -p "$tree"
  : >"$tree/.testenv"
  for v in 12 13 14 15 16 17 18; do
    bin=$tree/postgresql-$v/bin
    mkdir -p "$bin"
    for p in pg_dump pg_restore psql pg_basebackup pg_receivewal $([[ $v -ge 17 ]] && echo pg_combinebackup); do
      if src=$(te_client_for "$v" "$p"); then
        ln -s "$src" "$bin/$p"
      else
        printf '#!/bin/sh\necho "%s is not available in this environment: no installed PostgreSQL client has it" >&2\nexit 1\n' \
          "$p" >"$bin/$p"
        chmod 0755 "$bin/$p"
        stubs+=("$v/$p")
      fi
    done
    # The client the folder got, "15" of /usr/lib/postgresql/15/bin/psql.
    if [[ -L $bin/psql ]]; then clients+=("$v $(readlink "$bin/psql" | cut -d/ -f5)"); else clients+=("$v none"); fi
  done
  te_note "made $TE_ROOT/assets/tools/x64 (links to the installed PostgreSQL clients: $(te_tools_clients "${clients[@]}"))"
  [[ ${#stubs[@]} -eq 0 ]] || te_note "not installed, replaced by a failing script: ${stubs[*]}"
}
