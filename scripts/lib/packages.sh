# The Debian packages the build, the tests and the demo need, and a function
# that installs the missing ones (as root) or says how to (otherwise).
# shellcheck shell=bash

DEBIAN_PACKAGES=(
  g++ cmake make pkg-config git ca-certificates openssl
  libpq-dev libhiredis-dev libcurl4-openssl-dev libssl-dev libutf8proc-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  nlohmann-json3-dev libspdlog-dev clang-19 libclang-rt-19-dev
  redis-server postgresql-15 postgresql-client-15 util-linux procps
)

missing_packages() {
  local p
  for p in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
  # Node.js may come from elsewhere than Debian (with npm bundled); only ask
  # for Debian's when there is none at all.
  command -v npm >/dev/null || echo "nodejs npm"
}

ensure_packages() {
  local missing
  missing=$(missing_packages | tr '\n' ' ')
  [[ -z "${missing// /}" ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages. Install them" >&2
    echo "  as root: apt-get update && apt-get install -y --no-install-recommends ${missing% }" >&2
    return 1
  fi
  echo "Installing Debian packages: $missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
  # The packaged servers must not keep running: tests start their own.
  if command -v service >/dev/null; then
    service redis-server stop >/dev/null 2>&1 || true
    service postgresql stop >/dev/null 2>&1 || true
  fi
}
