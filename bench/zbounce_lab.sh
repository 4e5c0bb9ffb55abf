#!/bin/bash
# The zero-copy bridge in a lab of its own: a Release qxd joins d0 (client namespace behind it)
# and d1 (server namespace) with two ports, "zbounce d0 d1 0 1" (tracking, no policy processor:
# it tracks and forwards) and "zbounce d1 d0 0 0". Prints the UDP round trip through the bridge
# minus the one through a kernel bridge br0 (median of N echoes), and the frames per second
# tcpreplay gets through it at top speed (flows64.pcap looped) with the CPU seconds qxd used.
# Hot path: the port turn (receive, count, track, send) over the AF_PACKET backend.
# Usage: bench/zbounce_lab.sh [--build DIR] [--pcaps DIR] [--echoes N] [--loops N]
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-rel"
pcaps="$here/build-test/tests/pcaps"
echoes=2000
loops=300
args=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --pcaps) pcaps=$(cd "$2" && pwd); shift 2 ;;
    --echoes) echoes="$2"; shift 2 ;;
    --loops) loops="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

if [ -z "${QX_BENCH_NETNS:-}" ]; then
    QX_BENCH_NETNS=1 exec unshare -n -m --propagation private -- "$0" "${args[@]}"
fi
ip link set lo up

qxd="$build/qxd/qxd"
[ -x "$qxd" ] || { echo "missing $qxd (build with -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }
[ -f "$pcaps/flows64.pcap" ] || { echo "missing $pcaps/flows64.pcap" >&2; exit 2; }

work=$(mktemp -d /tmp/qx_zbounce_XXXXXX)
c=qxz$$c
s=qxz$$s
server_pid=""
echo_pid=""
cleanup() {
    for pid in $server_pid $echo_pid; do
        kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    server_pid="" echo_pid=""
    ip netns del "$c" 2>/dev/null
    ip netns del "$s" 2>/dev/null
}
trap 'cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

. "$here/bench/common.sh"

C="ip netns exec $c"
S="ip netns exec $s"
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip netns add "$c" && ip netns add "$s" || exit 2
$C sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
$S sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
$C ip link set lo up && $S ip link set lo up
ip link add d0 type veth peer name c0 && ip link add d1 type veth peer name s0
ip link set c0 netns "$c" && ip link set s0 netns "$s"
$C ip link set c0 address 02:00:00:00:00:0a && $S ip link set s0 address 02:00:00:00:00:14
$C ip addr add 192.0.2.10/24 dev c0 && $S ip addr add 192.0.2.20/24 dev s0
$C ethtool -K c0 tx off >/dev/null && $S ethtool -K s0 tx off >/dev/null
ip link set d0 up && ip link set d1 up && $C ip link set c0 up && $S ip link set s0 up

cat >"$work/echo.py" <<'EOF'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.20", 7))
while True:
    data, peer = s.recvfrom(2048)
    s.sendto(data, peer)
EOF
$S python3 "$work/echo.py" &
echo_pid=$!

cat >"$work/rtt.py" <<'EOF'
import socket, sys, time
n = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
times = []
for i in range(n + 50):
    t = time.perf_counter()
    s.sendto(b"x" * 64, ("192.0.2.20", 7))
    try:
        s.recvfrom(2048)
    except OSError:
        continue
    if i >= 50:
        times.append(time.perf_counter() - t)
times.sort()
print("%.1f" % (times[len(times) // 2] * 1e6) if times else "nan")
EOF

# The kernel bridge first: the round trip without qxd.
ip link add br0 type bridge && ip link set d0 master br0 && ip link set d1 master br0 && ip link set br0 up
for _ in $(seq 100); do [ "$($C python3 "$work/rtt.py" 1)" != nan ] && break; sleep 0.1; done
direct=$($C python3 "$work/rtt.py" "$echoes")
ip link del br0

root="$work/qxd"
mkdir -p "$root"
cp -r "$here/runtime/." "$root/"
chmod 755 "$work"
chmod -R a+rwX "$root"
grep -v -E '^(request_protocol|snmp_agent)' "$here/runtime/etc/qxd.conf" >"$root/etc/qxd.conf"
{
    echo "logger_disabled 1"
    echo "webdb_download_enabled 0"
    echo "webdb_applysettingscheck_enabled 0"
    echo "request_protocol 127.0.0.1:remoteadmin:$(free_port)"
    echo "zbounce d0 d1 0 1"
    echo "zbounce d1 d0 0 0"
} >>"$root/etc/qxd.conf"
(cd "$root/bin" && HOSTNAME=qxbench exec "$qxd" -n >"$root/qxd.stdout" 2>"$root/qxd.stderr") &
server_pid=$!
wait_for "$root/logs/qxd_message.log" "Starting zbounce in:d1" 60 || {
    echo "qxd did not start:" >&2
    cat "$root"/logs/qxd_error.log "$root/qxd.stderr" >&2
    exit 1
}
for _ in $(seq 100); do [ "$($C python3 "$work/rtt.py" 1)" != nan ] && break; sleep 0.1; done
bridged=$($C python3 "$work/rtt.py" "$echoes")

cpu() { ps -o times= --ppid "$server_pid" --pid "$server_pid" | awk '{ t += $1 } END { print t + 0 }'; }
rx() { $S cat /sys/class/net/s0/statistics/rx_packets; }
frames=$((320 * loops))
rx0=$(rx)
cpu0=$(cpu)
t0=$(date +%s.%N)
$C tcpreplay -q -i c0 --topspeed --loop "$loops" "$pcaps/flows64.pcap" >"$work/tcpreplay.out" 2>&1
t1=$(date +%s.%N)
sleep 1  # frames still in the rings arrive
cpu1=$(cpu)
rx1=$(rx)
echo "# $(nproc) CPUs; UDP echo median of $echoes; $frames frames of flows64.pcap at top speed"
awk -v d="$direct" -v b="$bridged" 'BEGIN { printf "round trip: kernel bridge %.1f us, zbounce %.1f us, difference %.1f us\n", d, b, b - d }'
awk -v n="$frames" -v r="$((rx1 - rx0))" -v t0="$t0" -v t1="$t1" -v c0="$cpu0" -v c1="$cpu1" \
    'BEGIN { printf "offered %.0f frames/s, delivered %d of %d (%.1f%%), qxd CPU %.0f s\n", n / (t1 - t0), r, n, 100 * r / n, c1 - c0 }'
