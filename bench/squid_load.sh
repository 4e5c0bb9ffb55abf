#!/bin/bash
# Runs bench/squid_load against a Release qxd on the sample root with a squid30 listener, and
# prints the driver's figures with the daemon's CPU time per decision: user and system time of
# the whole daemon from /proc, sampled when the warm-up ends and when the measured run ends,
# over the decisions of the measured run. With --perf FILE, perf records the daemon's measured
# run into FILE (call graphs), for a profile of where its time goes.
# Usage: bench/squid_load.sh [--build DIR] [--log] [--seconds S] [--warmup S] -- further
#        squid_load options (--connections N, --pipeline DEPTH)  [--perf FILE before the --]
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
build="$here/build-rel"
logging=0
perf_file=""
seconds=10
warmup=2
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --log) logging=1; shift ;;
    --seconds) seconds="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --perf) perf_file="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
need_release_qxd
load="$build/bench/squid_load"
[ -x "$load" ] || { echo "missing $load (build with -DQX_BUILD_BENCH=ON)" >&2; exit 2; }

work=$(mktemp -d /tmp/qx_squidload_XXXXXX)
server_pid=""
trap 'stop_pid "$server_pid"; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

root="$work/qxd"
mkdir -p "$root"
cp -r "$here/runtime/." "$root/"
mkdir -p "$root/bin"
# The daemon drops to its own user: it must reach and write its root.
chmod 755 "$work"
chmod -R a+rwX "$root"
port=$(free_port) || { echo "no free port" >&2; exit 1; }
grep -v -E '^(request_protocol|snmp_agent)' "$here/runtime/etc/qxd.conf" >"$root/etc/qxd.conf"
{
    echo "request_protocol 127.0.0.1:squid30:$port"
    [ "$logging" = 1 ] || echo "logger_disabled 1"
} >>"$root/etc/qxd.conf"
launch_qxd "$root" "QXP accepting squid30 connections on port $port" 30 server_pid || exit 1
ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
hz=$(getconf CLK_TCK)
"$load" "$port" --seconds "$seconds" --warmup "$warmup" "$@" >"$work/load.out" &
load_pid=$!
sleep "$warmup"
before=$(ticks)
if [ -n "$perf_file" ]; then
    perf record -q -g -o "$perf_file" -p "$server_pid" -- sleep "$seconds" 2>/dev/null
else
    sleep "$seconds"
fi
after=$(ticks)
wait "$load_pid"
rc=$?
cat "$work/load.out"
rate=$(sed -n 's/.*: \([0-9][0-9]*\) decisions\/s.*/\1/p' "$work/load.out")
if [ -n "$rate" ] && [ "$rate" -gt 0 ]; then
    awk -v t=$((after - before)) -v hz="$hz" -v r="$rate" -v s="$seconds" \
        'BEGIN { printf "daemon CPU %.2f s over the measured run: %.2f us per decision\n", t / hz, t / hz * 1e6 / (r * s) }'
fi
exit "$rc"
