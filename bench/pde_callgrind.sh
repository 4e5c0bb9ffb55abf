#!/bin/bash
# Instructions per examined byte of the detection engine's two forms on the BM_Search inputs
# (searches over 64 KiB that never complete, every row on): callgrind counts only inside the
# driver's run function of each engine (--toggle-collect), so the set-up is left out.
# Usage: bench/pde_callgrind.sh [--build DIR] [--passes N]
#   --build DIR  Release build directory with the benchmarks (default build-rel)
#   --passes N   passes over the four inputs (default 4: 4 x 4 x 64 KiB, about 10^6 bytes)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-rel"
passes=4
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --passes) passes="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
driver="$build/bench/pde_callgrind_driver"
[ -x "$driver" ] || { echo "no $driver: configure with -DQX_BUILD_BENCH=ON and build pde_callgrind_driver" >&2; exit 2; }
work=$(mktemp -d /tmp/qx_pdecg_XXXXXX)
trap 'rm -rf "$work"' EXIT
for engine in product lockstep; do
    valgrind --tool=callgrind --callgrind-out-file="$work/$engine.out" \
        --toggle-collect="pde_callgrind_$engine" "$driver" "$engine" "$passes" >"$work/$engine.txt" 2>"$work/$engine.err"
    examined=$(awk '/^examined/ {print $2}' "$work/$engine.txt")
    ir=$(awk '/^summary:/ {print $2}' "$work/$engine.out")
    awk -v e="$engine" -v ir="$ir" -v n="$examined" \
        'BEGIN {printf "%-9s %12d instructions over %9d examined bytes: %.2f per byte\n", e, ir, n, ir / n}'
done
