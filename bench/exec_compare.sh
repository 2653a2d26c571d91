#!/usr/bin/env bash
# Whole-process comparisons: a one-node Python program run by the engine against `python -c` of
# the same script, and eight independent Python nodes against the same eight nodes chained.
#
#   bench/exec_compare.sh [BUILD_DIR]      (default: build, the Release build of `make build`)
#
# Goals: the engine's run within 10% of the bare interpreter's; the concurrent level at least
# 1.8x faster than the chain on 2 cores. Both sides find the real interpreter first on PATH (a
# version manager's `python` shim would add ~0.6 s to each start).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
[[ $build = /* ]] || build="$root/$build"
bench="$build/bench/exec_bench"
command -v hyperfine >/dev/null || { echo "exec_compare: hyperfine is missing" >&2; exit 1; }
[[ -x $bench ]] || { echo "exec_compare: $bench is not built" >&2; exit 1; }

work="$(mktemp -d /tmp/orinth-exec-compare.XXXXXX)"
trap 'rm -rf "$work"' EXIT
ln -s "$(python3 -c 'import os,sys;print(os.path.realpath(sys.executable))')" "$work/python"
export PATH="$work:$PATH"
"$bench" --print-python-script > "$work/script.py"

hyperfine -N --warmup 3 --runs "${RUNS:-30}" \
  -n engine "$bench --run-python-node" \
  -n "python -c" "python -c '$(cat "$work/script.py")'"

hyperfine -N --warmup 1 --runs "${RUNS_EIGHT:-10}" \
  -n "8 nodes, one level" "$bench --run-python-eight" \
  -n "8 nodes, chained" "$bench --run-python-eight-chained"
