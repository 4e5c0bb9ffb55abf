#!/bin/bash
# Runs the remote administration load driver against a Release qxd in a new root under /tmp: a
# master list of 500 URLs and a category cache file of 500 more, so the lookups of 11, 113 and 119
# find master-list hits and cached keys. Prints the paced run at RATE commands/s on one
# connection, the lockstep maximum, and (with --squid) the paced run again while squid_load
# keeps 16 connections busy on the squid30 listener. The daemon is stopped at the end.
# Usage: bench/remoteadmin_load.sh [--build DIR] [--rate R] [--seconds S] [--squid]
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
build="$here/build-rel"
rate=1000
seconds=30
with_squid=0
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --rate) rate="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --squid) with_squid=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

qxd="$build/qxd/qxd"
load="$build/bench/remoteadmin_load"
squid_load="$build/bench/squid_load"
for f in "$qxd" "$load"; do
    [ -x "$f" ] || { echo "missing $f (build with -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/qx_racmp_XXXXXX)
server_pid=""
cleanup() {
    stop_pid "$server_pid"
}
trap 'cleanup; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

root="$work/qxd"
mkdir -p "$root"
cp -r "$here/runtime/." "$root/"
chmod 755 "$work"
chmod -R a+rwX "$root"
admin=$(free_port) && squid=$(free_port) || { echo "no free port" >&2; exit 1; }
expiry=$(($(date +%s) + 86400))
: >"$work/urls"
{
    for i in $(seq 500); do echo "http://listed$i.bench.test/ 55"; done
} >"$root/var/lib/lists/masterlist.dat"
{
    printf '\377\377\377\3772.0.2\n'
    # Lines hold the cache's own keys, as the daemon writes them: lookups drop a path's
    # trailing slashes, so "http://h/" is stored and looked up as "http://h".
    for i in $(seq 500); do echo "http://cached$i.bench.test 5,17 $expiry"; done
} >"$root/var/lib/qxd/memcache.dat"
for i in $(seq 500); do
    echo "http://listed$i.bench.test/" >>"$work/urls"
    echo "http://cached$i.bench.test/" >>"$work/urls"
done
grep -v -E '^(request_protocol|snmp_agent)' "$here/runtime/etc/qxd.conf" >"$root/etc/qxd.conf"
{
    echo "request_protocol 127.0.0.1:squid30:$squid 127.0.0.1:remoteadmin:$admin"
    echo "remoteadmin_allow 127.0.0.1"
    echo "logger_disabled 1"
} >>"$root/etc/qxd.conf"
launch_qxd "$root" "QXP accepting remoteadmin connections on port $admin" 30 server_pid || exit 1
sleep 0.5
# Whether the lookups of 113 find the seeded entries (the figures differ for misses).
hit=$(printf '113 http://cached1.bench.test/\n' | timeout 5 socat -t2 - "TCP:127.0.0.1:$admin")
case "$hit" in
"5,17 "*) echo "# cached keys are hits" ;;
*) echo "# cached keys are not found by 113 (reply: $hit); its lookups are misses" ;;
esac
echo "# $(nproc) CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$load" "$admin" "$work/urls" --rate "$rate" --seconds "$seconds"
"$load" "$admin" "$work/urls" --lockstep --seconds 10
if [ "$with_squid" = 1 ] && [ -x "$squid_load" ]; then
    "$squid_load" "$squid" --connections 16 --seconds $((seconds + 4)) --warmup 1 >"$work/squid.out" 2>&1 &
    squid_pid=$!
    sleep 2
    echo "# with squid_load on 16 connections"
    "$load" "$admin" "$work/urls" --rate "$rate" --seconds "$seconds"
    wait "$squid_pid"
    cat "$work/squid.out"
fi
echo "# load average after $(cut -d' ' -f1-3 /proc/loadavg)"
