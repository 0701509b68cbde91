#!/usr/bin/env bash
# Builds postgres_reset_worker from an earlier commit of this repository, in
# a folder of its own under backend/build/bench, and prints its path; the
# benchmark then measures it beside the current code:
#   w=$(backend/bench/postgres/baseline_worker.sh COMMIT)
#   BENCH_POSTGRES_BASELINE_WORKER=$w backend/bench/run postgres
# The commit's tree is exported with git archive: no checkout, no worktree.
set -euo pipefail

commit=${1:?usage: baseline_worker.sh COMMIT}
backend=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
repo=$(cd "$backend/.." && pwd)
sha=$(git -C "$repo" rev-parse --short "$commit^{commit}")
out="$backend/build/bench/baseline-$sha"

if [[ ! -x $out/src/backend/build/bench/postgres_reset_worker ]]; then
  rm -rf "$out"
  mkdir -p "$out/src"
  git -C "$repo" archive "$sha" backend scripts | tar -x -C "$out/src"
  cmake --preset default -S "$out/src/backend" >/dev/null
  cmake --build "$out/src/backend/build" -j 6 --target postgres_reset_worker >"$out/build.log" 2>&1 ||
    { echo "baseline_worker.sh: the build failed; see $out/build.log" >&2; exit 1; }
fi
echo "$out/src/backend/build/bench/postgres_reset_worker"
