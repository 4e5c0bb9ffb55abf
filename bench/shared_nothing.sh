#!/bin/bash
# How close a benchmark's N threads come to what this machine gives N CPUs that share nothing.
# Per round, on the given CPUs: the benchmark's one-thread case alone on the first CPU; the
# one-thread case as N processes at once, one pinned to each CPU (nothing shared but the
# machine); and its N-thread case in one process. Prints the three rates (items/s) and the
# ratios. On a shared host a one-thread run alone can be much faster than each of N runs at
# once (the host's other load on the same cores, its clock), and then no N-thread code reaches
# N times one thread; the N processes show what the machine allows at that moment.
# Usage: bench/shared_nothing.sh [--cpus 7-14] [--rounds 3] [--seconds 2] BENCH FILTER
#   FILTER: the benchmark's name up to its thread count, e.g.
#   'BM_PolicyDecision/logmode:1/real_time/threads:' (the script adds 1 and N)
set -u

cpus=0-$(($(nproc) - 1))
rounds=3
seconds=2
while [ $# -gt 2 ]; do
    case "$1" in
    --cpus) cpus=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -eq 2 ] || { sed -n 's/^# Usage: //p' "$0" >&2; exit 2; }
bench=$1
filter=$2

# The CPU list as one number a line: "7-9,12" gives 7 8 9 12.
cpu_list() {
    local part
    for part in ${1//,/ }; do
        if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}
mapfile -t each < <(cpu_list "$cpus")
n=${#each[@]}
[ "$n" -ge 2 ] || { echo "give at least two CPUs" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Items per second of one run, as a plain number.
rate() {  # cpus threads
    taskset -c "$1" "$bench" --benchmark_filter="${filter}$2\$" --benchmark_min_time="$seconds" 2>/dev/null |
        sed -nE 's/^BM_.*items_per_second=([0-9.]+)([kMG]?)\/s.*/\1 \2/p' |
        awk '{ m = ($2 == "k") ? 1e3 : ($2 == "M") ? 1e6 : ($2 == "G") ? 1e9 : 1; printf "%.0f\n", $1 * m }'
}

for round in $(seq "$rounds"); do
    alone=$(rate "${each[0]}" 1)
    for cpu in "${each[@]}"; do
        rate "$cpu" 1 >"$work/$cpu" &
    done
    wait
    processes=$(cat "$work"/* | awk '{ s += $1 } END { printf "%.0f\n", s }')
    threads=$(rate "$cpus" "$n")
    # Every process must have given its rate, or the sum would quietly be short.
    if [ -z "$alone" ] || [ -z "$threads" ] || [ "$(cat "$work"/* | wc -l)" -ne "$n" ]; then
        echo "round $round: the benchmark gave no rate (check BENCH and FILTER)" >&2
        exit 1
    fi
    awk -v r="$round" -v n="$n" -v a="$alone" -v p="$processes" -v t="$threads" 'BEGIN {
        printf "round %d: 1 thread %.3gM/s, %d processes %.3gM/s (%.2fx), %d threads %.3gM/s (%.2fx, %.2f of the processes)\n",
            r, a / 1e6, n, p / 1e6, p / a, n, t / 1e6, t / a, t / p }'
done
