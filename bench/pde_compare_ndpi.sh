#!/bin/bash
# The detection path against ndpiReader on the same capture, both pinned to one core (taskset -c
# 1), in frames and connections per CPU-second. The capture is bench_detect.pcap, written by
# tests/pcaps/make_pcaps.py on request (20,000 connections of the protocols both tools know, a
# tenth random); connections are the capture's own, not each tool's flow notion.
# - ours: bench/pde_pcap_replay (one detection-mode tracker, the file in memory, N passes);
# - theirs: ndpiReader -i FILE -q -l N under /usr/bin/time, and one more pass without -q for its
#   per-protocol summary. ndpiReader (package libndpi-bin) is installed by this script when
#   missing: a benchmark peer only, never a build or test dependency.
# Then the agreement table: connections each tool labels per protocol, and tshark's texts (hosts,
# request targets, server names, DNS names) as the ground truth for ours. Not a gate.
# Usage: bench/pde_compare_ndpi.sh [--build DIR] [--passes N] [--pcap FILE]
#   --build DIR  Release build directory with the benchmarks (default build-rel)
#   --passes N   passes over the file (default 20)
#   --pcap FILE  a bench_detect.pcap already written (default: written into a scratch directory)
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-rel"
passes=20
pcap=""
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --passes) passes="$2"; shift 2 ;;
    --pcap) pcap=$(realpath "$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
replay="$build/bench/pde_pcap_replay"
[ -x "$replay" ] || { echo "no $replay: configure with -DQX_BUILD_BENCH=ON and build pde_pcap_replay" >&2; exit 2; }
if ! command -v ndpiReader >/dev/null; then
    echo "# installing libndpi-bin for the comparison" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libndpi-bin >/dev/null || exit 2
fi
work=$(mktemp -d /tmp/qx_pdendpi_XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ -z "$pcap" ]; then
    if ! grep -q 'bench_detect' "$here/tests/pcaps/make_pcaps.py"; then
        echo "tests/pcaps/make_pcaps.py cannot write bench_detect.pcap yet" >&2
        exit 2
    fi
    /usr/bin/python3 "$here/tests/pcaps/make_pcaps.py" "$work" bench_detect || exit 1
    pcap="$work/bench_detect.pcap"
fi

taskset -c 1 "$replay" "$pcap" "$passes" >"$work/ours.txt" || exit 1
read -r _ frames _ connections _ _ _ ours_cpu _ _ _ _ < "$work/ours.txt"
/usr/bin/time -f "%U %S" -o "$work/theirs.time" taskset -c 1 ndpiReader -i "$pcap" -q -l "$passes" >/dev/null 2>&1
theirs_cpu=$(awk '{print $1 + $2}' "$work/theirs.time")
taskset -c 1 ndpiReader -i "$pcap" >"$work/ndpi_summary.txt" 2>&1

awk -v f="$frames" -v c="$connections" -v n="$passes" -v o="$ours_cpu" -v t="$theirs_cpu" 'BEGIN {
    printf "capture: %d frames, %d connections; %d passes, one core each\n", f, c, n
    printf "%-12s %10s %16s %20s\n", "tool", "cpu s", "frames/cpu-s", "connections/cpu-s"
    printf "%-12s %10.3f %16.0f %20.0f\n", "ours", o, f * n / o, c * n / o
    printf "%-12s %10.3f %16.0f %20.0f\n", "ndpiReader", t, f * n / t, c * n / t
    printf "ours / ndpiReader: %.2fx (aim: at least 1x)\n", t / o
}'

echo
echo "connections labelled, ours (first pass):"
grep '^protocol ' "$work/ours.txt" | sed 's/^protocol /  /'
echo "flows labelled, ndpiReader:"
sed -n '/Detected protocols:/,/^$/p' "$work/ndpi_summary.txt" | awk 'NF >= 7 {printf "  %s %s\n", $1, $NF}'

# tshark's texts, the ground truth for the texts our signatures extract.
tshark -r "$pcap" -T fields -e tcp.stream -e udp.stream -e http.host -e http.request.uri \
    -e tls.handshake.extensions_server_name -e dns.qry.name >"$work/tshark.tsv" 2>/dev/null
echo "tshark ground truth:"
awk -F'\t' '$3 != "" {h++} $4 != "" {u++} $5 != "" {s++} $6 != "" {d++}
    END {printf "  frames with a Host %d, a request target %d, a server name %d, a DNS name %d\n", h, u, s, d}' \
    "$work/tshark.tsv"
