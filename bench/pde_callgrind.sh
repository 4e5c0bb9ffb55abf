#!/bin/bash
# Instructions per examined byte of the detection engine's two forms on the BM_Search inputs
# (searches over 64 KiB that never complete, every row on): callgrind counts only inside the
# driver's run function of each engine (--toggle-collect), so the set-up is left out.
# With --tls: instructions per hello (pde_reset and one call) of each engine on the TLS hello X
# and on X with a 16,000-byte extension before the name, with the tracker's rows plus TLS and
# with all, and the second over the first.
# Usage: bench/pde_callgrind.sh [--build DIR] [--passes N] [--tls]
#   --build DIR  Release build directory with the benchmarks (default build-rel)
#   --passes N   passes over the four inputs (default 4: 4 x 4 x 64 KiB, about 10^6 bytes), or
#                hellos per count with --tls (default 1000)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-rel"
passes=
tls=0
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --passes) passes="$2"; shift 2 ;;
    --tls) tls=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
driver="$build/bench/pde_callgrind_driver"
[ -x "$driver" ] || { echo "no $driver: configure with -DQX_BUILD_BENCH=ON and build pde_callgrind_driver" >&2; exit 2; }
work=$(mktemp -d /tmp/qx_pdecg_XXXXXX)
trap 'rm -rf "$work"' EXIT
# Instructions inside the engine's run function for the driver's arguments after the engine.
count() {
    local engine=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file="$work/$engine.out" \
        --toggle-collect="pde_callgrind_$engine" "$driver" "$engine" "$@" >"$work/$engine.txt" 2>"$work/$engine.err"
    awk '/^summary:/ {print $2}' "$work/$engine.out"
}
if [ "$tls" = 1 ]; then
    passes=${passes:-1000}
    for rows in 0 1; do
        for engine in product lockstep; do
            x=$(count "$engine" "$passes" tls 0 "$rows")
            big=$(count "$engine" "$passes" tls 3 "$rows")
            awk -v e="$engine" -v r="$([ "$rows" = 0 ] && echo tracker+13 || echo all)" -v x="$x" -v b="$big" -v n="$passes" \
                'BEGIN {printf "%-9s %-10s X %8.0f  X+16KB %8.0f instructions per hello: %.3f\n", e, r, x / n, b / n, b / x}'
        done
    done
    exit 0
fi
passes=${passes:-4}
for engine in product lockstep; do
    ir=$(count "$engine" "$passes")
    examined=$(awk '/^examined/ {print $2}' "$work/$engine.txt")
    awk -v e="$engine" -v ir="$ir" -v n="$examined" \
        'BEGIN {printf "%-9s %12d instructions over %9d examined bytes: %.2f per byte\n", e, ir, n, ir / n}'
done
