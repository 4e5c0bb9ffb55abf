#!/bin/bash
# Measures qxd inline on a netfilter queue in a router lab of named namespaces (client c0
# 192.0.2.10/25, router r0 192.0.2.1/25 and r1 192.0.2.129/25, server s0 192.0.2.130/25; the
# router's FORWARD chain queues TCP 80 and UDP 9999 to queue 0). The daemon runs in the router
# namespace from a copy of the sample runtime root, whose policy lets every named host through.
# Prints, per daemon configuration: the highest offered rate of 64-byte datagrams from 256 source
# ports with under 0.1% loss over the run time, the ping-pong round trip through the queue less
# the one beside it (pings to a port no rule queues, interleaved with them: p50 and p99 of the
# per-pair differences), a burst of 100k datagrams (sent, queued, received, queue left, verdict
# errors), and keep-alive GETs with a new Host name each (requests/s).
# Needs root. Everything it makes is removed at the end.
# Usage: bench/nfq_compare.sh [--build DIR] [--seconds S] [--rates "50000 100000 ..."] [--configs "threaded inline"]
#   [--conf "key value"]... [--floor]
#   --conf: extra configuration lines for every daemon (a thread_affinity placement to compare)
#   --floor: also the configuration "floor": bench/nfq_floor in the daemon's place, which accepts
#   every packet at once (the kernel's own queue path); taken from DIR, else from build-rel here
#   An empty --rates "" skips the rate steps.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-rel"
seconds=10
rates="25000 50000 100000 150000 200000 300000"
configs="threaded inline"
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --configs) configs=$2; shift 2 ;;
    --conf) extra+=("$2"); shift 2 ;;
    --floor) configs="$configs floor"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
# The daemon starts from its runtime root's bin directory: a relative build path would not hold there.
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build directory" >&2; exit 1; }
qxd="$build/qxd/qxd"
load="$build/bench/nfq_load"
[ -x "$qxd" ] && [ -x "$load" ] || { echo "build qxd and bench/nfq_load in $build (-DQX_BUILD_BENCH=ON)" >&2; exit 1; }
floor="$build/bench/nfq_floor"
[ -x "$floor" ] || floor="$here/build-rel/bench/nfq_floor"
case " $configs " in
*" floor "*) [ -x "$floor" ] || { echo "build bench/nfq_floor (-DQX_BUILD_BENCH=ON)" >&2; exit 1; } ;;
esac
# shellcheck source=bench/common.sh
. "$here/bench/common.sh"

C=qxb$$c R=qxb$$r S=qxb$$s
work=$(mktemp -d /tmp/nfq_compare.XXXXXX)
server_pid="" peers=()
cleanup() {
    [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    for p in "${peers[@]}"; do kill "$p" 2>/dev/null; done
    ip netns del $C 2>/dev/null; ip netns del $R 2>/dev/null; ip netns del $S 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

inc() { ip netns exec "$C" "$@"; }
inr() { ip netns exec "$R" "$@"; }
ins() { ip netns exec "$S" "$@"; }

make_lab() {
    for ns in $C $R $S; do
        ip netns add $ns || return 1
        ip netns exec $ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1
        ip netns exec $ns ip link set lo up
    done
    inr ip link add r0 type veth peer name c0 && inr ip link add r1 type veth peer name s0 || return 1
    inr ip link set c0 netns $C && inr ip link set s0 netns $S || return 1
    inr ip addr add 192.0.2.1/25 dev r0 && inr ip addr add 192.0.2.129/25 dev r1
    inr ip link set r0 up && inr ip link set r1 up
    inc ip addr add 192.0.2.10/25 dev c0 && inc ip link set c0 up && inc ip route add default via 192.0.2.1
    ins ip addr add 192.0.2.130/25 dev s0 && ins ip link set s0 up && ins ip route add default via 192.0.2.129
    inr sysctl -qw net.ipv4.ip_forward=1
    # A veth drops what is sent before it has carrier.
    for _ in $(seq 100); do
        inr ip link show r0 2>/dev/null | grep -q 'state UP' && inr ip link show r1 2>/dev/null | grep -q 'state UP' &&
            return 0
        sleep 0.1
    done
    return 1
}

queue_rules() {  # -A or -D
    inr iptables "$1" FORWARD -p tcp --dport 80 -j NFQUEUE --queue-num 0
    inr iptables "$1" FORWARD -p udp --dport 9999 -j NFQUEUE --queue-num 0
}

# The queue 0 line of the router's /proc file: "total dropped user_dropped id_sequence".
queue_numbers() { inr awk '$1 == 0 { print $3, $6, $7, $8 }' /proc/net/netfilter/nfnetlink_queue; }

# The floor reader in the daemon's place; its error lines go where the daemon's would.
start_floor() {
    local root="$work/floor"
    mkdir -p "$root/logs"
    ip netns exec "$R" "$floor" 0 >"$root/floor.stdout" 2>"$root/logs/qxd_error.log" &
    server_pid=$!
    if ! wait_for "$root/floor.stdout" "ready" 30; then
        echo "nfq_floor did not start:" >&2
        cat "$root/logs/qxd_error.log" >&2
        return 1
    fi
    qxd_root=$root
}

start_qxd() {  # threaded | inline | floor
    [ "$1" = floor ] && { start_floor; return; }
    local root="$work/qxd-$1"
    mkdir -p "$root"
    cp -r "$here/runtime/." "$root/"
    chmod 755 "$work"
    chmod -R a+rwX "$root"
    grep -v -E '^(request_protocol|snmp_agent)' "$here/runtime/etc/qxd.conf" >"$root/etc/qxd.conf"
    {
        echo "request_protocol 127.0.0.1:remoteadmin:$(free_port)"
        echo "logger_disabled 1"
        echo "policyprocessor pp1"
        echo "networkprocessor np1"
        echo "networkprocessor[np1]->policyprocessor pp1"
        echo "capturemodule cm1"
        echo "capturemodule[cm1]->type qxqueue"
        echo "capturemodule[cm1]->networkprocessor np1"
        if [ "$1" = inline ]; then
            echo "networkprocessor[np1]->inline 1"
            echo "policyprocessor[pp1]->inline 1"
        fi
        for line in "${extra[@]}"; do echo "$line"; done
    } >>"$root/etc/qxd.conf"
    (cd "$root/bin" && HOSTNAME=qxbench exec ip netns exec "$R" "$qxd" -n >"$root/qxd.stdout" 2>"$root/qxd.stderr") &
    server_pid=$!
    if ! wait_for "$root/logs/qxd_message.log" "capture module cm1 started" 30 ||
        ! wait_for "$root/logs/qxd_message.log" "Configuration Manager started successfully." 30; then
        echo "qxd did not start:" >&2
        cat "$root"/logs/*.log "$root/qxd.stderr" >&2
        return 1
    fi
    qxd_root=$root
}

stop_qxd() {
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
}

# One run of datagrams at the rate: "offered received loss%".
udp_run() {  # rate seconds
    local out="$work/count.out" pid sent received
    # Started directly, so the id is the peer's own (ip execs it).
    ip netns exec "$S" "$load" count 9999 >"$out" &
    pid=$!
    sleep 0.3
    sent=$(inc "$load" send 192.0.2.130 9999 "$1" "$2")
    for _ in $(seq 100); do [ "$(queue_numbers | cut -d' ' -f1)" = 0 ] && break; sleep 0.1; done
    inc "$load" end 192.0.2.130 9999
    wait "$pid"
    received=$(cat "$out")
    awk -v s="$sent" -v r="$received" 'BEGIN { printf "%d %d %.3f\n", s, r, s ? 100 * (s - r) / s : 0 }'
}

make_lab || { echo "the lab cannot be made" >&2; exit 1; }
ip netns exec "$S" "$load" echo 9999 >/dev/null 2>&1 &
peers+=($!)
printf 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok' >"$work/ok.http"
ip netns exec "$S" socat TCP-LISTEN:80,fork,reuseaddr SYSTEM:"while read l; do [ \${#l} -le 1 ] && cat $work/ok.http; done" >/dev/null 2>&1 &
peers+=($!)
sleep 0.5
base=$(inc "$load" ping 192.0.2.130 9999 1000 3000)
kill "${peers[0]}"
wait "${peers[0]}" 2>/dev/null
echo "# no queue rule: round trip p50 $(echo "$base" | cut -d' ' -f1) us, p99 $(echo "$base" | cut -d' ' -f2) us"
for rate in $rates; do
    echo "# no queue rule: offered $rate/s: sent received loss% = $(udp_run "$rate" "$seconds")"
done
queue_rules -A

for config in $configs; do
    start_qxd "$config" || exit 1
    best=0
    for rate in $rates; do
        result=$(udp_run "$rate" "$seconds")
        echo "# $config: offered $rate/s: sent received loss% = $result; queue total dropped user_dropped id = $(queue_numbers)"
        loss=$(echo "$result" | cut -d' ' -f3)
        awk -v l="$loss" 'BEGIN { exit !(l < 0.1) }' && best=$rate
    done
    echo "$config: highest rate under 0.1% loss: $best datagrams/s"
    ip netns exec "$S" "$load" echo 9999 >/dev/null 2>&1 &
    echo_pid=$!
    ip netns exec "$S" "$load" echo 9998 >/dev/null 2>&1 &
    bare_pid=$!
    sleep 0.3
    # The floor interleaved: each ping through the queue (UDP 9999) is paired with one beside it
    # (UDP 9998, which no rule queues), so that both see the same moment of a host whose load
    # drifts; the differences within the pairs are what the queue and its reader add.
    read -r added50 added99 lost q50 b50 < <(inc "$load" pair 192.0.2.130 9999 9998 1000 3000)
    kill "$echo_pid" "$bare_pid"
    wait "$echo_pid" "$bare_pid" 2>/dev/null
    echo "$config: added round trip, per pair: p50 $added50 us, p99 $added99 us (through the queue p50 $q50 us, beside it $b50 us; lost $lost)"
    before=$(queue_numbers | cut -d' ' -f4)
    burst=$(udp_run 10000000 0.01)
    after=$(queue_numbers)
    echo "$config: burst of 100k: sent received loss% = $burst; queued $(( $(echo "$after" | cut -d' ' -f4) - before )), left in queue $(echo "$after" | cut -d' ' -f1), user_dropped $(echo "$after" | cut -d' ' -f3), verdict errors $(grep -c "Error setting packet verdict" "$qxd_root/logs/qxd_error.log" 2>/dev/null)"
    echo "$config: keep-alive GETs, a new Host each: $(inc "$load" http 192.0.2.130 80 8 "$seconds") requests/s"
    stop_qxd
done
