#!/usr/bin/env bash
# The cost of confining guests, side by side with ORINTH_SANDBOX=off in one run:
#   - 20 chained one-line shell nodes at L0 (per-node cost = difference / 20);
#   - eight independent Python nodes in one level (the concurrent figure must not move).
#
#   bench/sandbox_compare.sh [BUILD_DIR]      (default: build, the Release build of `make build`)
#
# Goal: under 2 ms per node, and the eight-node figure unchanged. Both sides find the real
# interpreter first on PATH (a version manager's `python` shim would add ~0.6 s to each start).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
[[ $build = /* ]] || build="$root/$build"
orinth="$build/orinth"
bench="$build/bench/exec_bench"
command -v hyperfine >/dev/null || { echo "sandbox_compare: hyperfine is missing" >&2; exit 1; }
[[ -x $orinth && -x $bench ]] || { echo "sandbox_compare: build $build first" >&2; exit 1; }

work="$(mktemp -d /tmp/orinth-sandbox-compare.XXXXXX)"
trap 'rm -rf "$work"' EXIT
ln -s "$(python3 -c 'import os,sys;print(os.path.realpath(sys.executable))')" "$work/python"
export PATH="$work:$PATH"

{
  echo '§ROOT 0x1 {'
  echo '  §ACT 0x0 { ::META { _safety: "l0" } ::EXEC<SHELL> { echo 0 } ::OUT { $v0: Type<Map> } }'
  for i in $(seq 1 19); do
    echo "  §ACT 0x$i { ::META { _safety: \"l0\" } ::IN { \$p: Ref(\$v$((i - 1))) } ::EXEC<SHELL> { echo $i } ::OUT { \$v$i: Type<Map> } }"
  done
  echo '}'
} > "$work/chain.orn"

cd "$work"
hyperfine -N --warmup 3 --runs "${RUNS:-20}" \
  -n "20 shell nodes, sandbox enforce" "env ORINTH_SANDBOX=enforce $orinth run --json chain.orn" \
  -n "20 shell nodes, sandbox off" "env ORINTH_SANDBOX=off $orinth run --json chain.orn"

hyperfine -N --warmup 1 --runs "${RUNS_EIGHT:-10}" \
  -n "8 Python nodes, one level, enforce" "env ORINTH_SANDBOX=enforce $bench --run-python-eight" \
  -n "8 Python nodes, one level, off" "env ORINTH_SANDBOX=off $bench --run-python-eight"
