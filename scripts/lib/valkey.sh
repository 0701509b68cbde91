# The cache server behind the tests and the test environment: valkey-server
# from PATH, else one built once from the pinned Valkey source release into
# the build cache beside the PostgreSQL builds, else redis-server.
# Needs te_cache_dir (scripts/lib/testenv/builds.sh and common.sh).
# shellcheck shell=bash

# The one pinned source release: its version and the sha256 of its tarball.
VALKEY_VERSION=8.0.1
VALKEY_SHA256=c3cd9d307a724fbb0054e67e66a0fb4024a8666df2f2cc191d15b895fa3b3621

# valkey_home: the folder of the cached build.
valkey_home() { printf '%s\n' "$(te_cache_dir)/valkey-$VALKEY_VERSION"; }

# valkey_build_ready HOME: the build there is complete and from the pinned
# source (the stamp is written last).
valkey_build_ready() {
  [[ -f $1/stamp && $(cat "$1/stamp") == "$VALKEY_SHA256" && -x $1/bin/valkey-server ]]
}

# cache_server_program: the path of the server program the cache runs on.
# backend/testsupport/redis_server.cpp chooses the same way (a test checks).
cache_server_program() {
  local home
  home=$(valkey_home)
  if command -v valkey-server; then return 0; fi
  if [[ -f $home/stamp && -x $home/bin/valkey-server ]]; then printf '%s\n' "$home/bin/valkey-server"; return 0; fi
  command -v redis-server
}

# cache_server_version PROGRAM: the version a cache server program says it
# is ("Valkey server v=8.0.1 sha=..." gives 8.0.1).
cache_server_version() { "$1" --version | sed -n 's/.* v=\([^ ]*\).*/\1/p'; }

# cache_server_line: e.g. "valkey-server 8.0.1 (/path/valkey-server)".
cache_server_line() {
  local program
  program=$(cache_server_program) || { printf 'none (neither valkey-server nor redis-server is installed)\n'; return 0; }
  printf '%s %s (%s)\n' "$(basename "$program")" "$(cache_server_version "$program")" "$program"
}

# valkey_tarball REPO: the source tarball CLEANUP_VALKEY_TARBALL names (a
# path relative to the repo root or absolute); fails when it names none.
valkey_tarball() {
  local given=${CLEANUP_VALKEY_TARBALL:-}
  [[ -n $given ]] || return 1
  [[ $given == /* ]] || given=$1/$given
  printf '%s\n' "$given"
}

# valkey_ensure_build REPO: builds Valkey from the tarball into the cache
# when no valkey-server is on PATH nor built yet and a tarball is named;
# one line says what happened, the build's output goes to a log beside it.
# Fails when the named tarball is not the pinned one or does not build; a
# tarball named but missing only says so (the cache runs on what there is).
valkey_ensure_build() {
  local home tarball started rc=0
  command -v valkey-server >/dev/null && return 0
  home=$(valkey_home)
  valkey_build_ready "$home" && return 0
  tarball=$(valkey_tarball "$1") || return 0
  if [[ ! -f $tarball ]]; then
    printf 'No Valkey source at %s (CLEANUP_VALKEY_TARBALL): none is built\n' "$tarball"
    return 0
  fi
  mkdir -p "$(te_cache_dir)/pg-builds"
  exec 9>"$(te_cache_dir)/pg-builds/lock"
  flock 9
  if ! valkey_build_ready "$home"; then
    started=$(date +%s)
    valkey_build "$tarball" "$home" || rc=$?
    ((rc != 0)) ||
      printf 'Valkey %s: built from %s into %s in %s s\n' "$VALKEY_VERSION" "$tarball" "$home" "$(($(date +%s) - started))"
  fi
  flock -u 9
  exec 9>&-
  return $rc
}

# valkey_build TARBALL HOME: checks a copy of the tarball against the pin,
# builds it with TLS and keeps the server and its client in HOME/bin.
valkey_build() {
  local tarball=$1 home=$2 got
  rm -rf "$home"
  mkdir -p "$home/src" "$home/bin"
  # The copy is what gets checked and unpacked, so it cannot change between.
  cp "$tarball" "$home/valkey.tar.gz" || return 1
  got=$(sha256sum "$home/valkey.tar.gz" | cut -d' ' -f1)
  if [[ $got != "$VALKEY_SHA256" ]]; then
    printf '%s is not the Valkey %s source release: its sha256 is %s, not %s\n' \
      "$tarball" "$VALKEY_VERSION" "$got" "$VALKEY_SHA256" >&2
    rm -rf "$home"
    return 1
  fi
  if ! valkey_compile "$home" >"$home/build.log" 2>&1; then
    printf 'Valkey %s could not be built from %s: see %s\n' "$VALKEY_VERSION" "$tarball" "$home/build.log" >&2
    return 1
  fi
  rm -rf "$home/src" "$home/valkey.tar.gz"
  printf '%s\n' "$VALKEY_SHA256" >"$home/stamp"
}

valkey_compile() {
  tar -xzf "$1/valkey.tar.gz" -C "$1/src" --strip-components=1 || return 1
  make -C "$1/src" -j "$(nproc 2>/dev/null || echo 2)" BUILD_TLS=yes || return 1
  cp "$1/src/src/valkey-server" "$1/src/src/valkey-cli" "$1/bin/" || return 1
  [[ $("$1/bin/valkey-server" --version) == *" v=$VALKEY_VERSION "* ]] || { echo "the build does not run here"; return 1; }
}
