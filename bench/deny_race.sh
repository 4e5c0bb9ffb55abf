#!/bin/bash
# The deny race in a lab of its own: a Release qxd captures d0 of the bridge between a client and a
# server namespace (pcaplive, "tcp dst port 80"; client transmitter on d0, server transmitter on
# d1), a python3 origin in the server namespace answers "ORIGIN" as soon as a request's empty line
# arrives, and a client sends N GETs of http://192.0.2.20/<n> on fresh connections. The daemon's
# policy is the tests' decision fixture (group g1, policy p1 denying address hosts, category 244),
# served by the tests' fake administration server. Prints how often the deny page came first.
# Hot path: capture -> ring -> tracker -> policy-processor ring -> decision -> libnet write.
# Also prints the client's wait from its send to the first answer (p50/p90/p99, per winner), and
# what qxd controls: from the GET frame to the deny frame on the tap d0 (one capture, kernel
# timestamps, p50/p99), beside the same span for bench/tap_responder, a responder on the same tap
# that does no work, over the same number of GETs once the daemon has stopped; and the CPU time
# each spent per GET meanwhile (the capture thread looks for the next frame a while before it sleeps).
# Usage: bench/deny_race.sh [--build DIR] [--requests N] [--inline] [--conf "key value"]...
#   --conf adds a configuration line (for example a thread_affinity placement to compare).
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
build="$here/build-rel"
requests=1000
inline=0
extra=()
args=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --requests) requests="$2"; shift 2 ;;
    --inline) inline=1; shift ;;
    --conf) extra+=("$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

# A network and mount namespace of its own: the bridge and the named namespaces stay inside.
in_own_namespaces "-n -m --propagation private" "${args[@]}"

need_release_qxd

work=$(mktemp -d /tmp/qx_denyrace_XXXXXX)
c=qxb$$c
s=qxb$$s
server_pid=""
origin_pid=""
admin_pid=""
capture_pid=""
cleanup() {
    for pid in $server_pid $origin_pid $admin_pid $capture_pid; do
        stop_pid "$pid"
    done
    server_pid="" origin_pid="" admin_pid=""
    ip netns del "$c" 2>/dev/null
    ip netns del "$s" 2>/dev/null
}
trap 'cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

lab() {
    local C="ip netns exec $c" S="ip netns exec $s"
    sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip netns add "$c" && ip netns add "$s" || return 1
    $C sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    $S sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    $C ip link set lo up && $S ip link set lo up
    ip link add br0 type bridge && ip link add d0 type veth peer name c0 && ip link add d1 type veth peer name s0
    ip link set c0 netns "$c" && ip link set s0 netns "$s"
    $C ip link set c0 address 02:00:00:00:00:0a && $S ip link set s0 address 02:00:00:00:00:14
    $C ip addr add 192.0.2.10/24 dev c0 && $S ip addr add 192.0.2.20/24 dev s0
    ip link set d0 master br0 && ip link set d1 master br0
    ip link set br0 up && ip link set d0 up && ip link set d1 up
    $C ip link set c0 up && $S ip link set s0 up
    for _ in $(seq 200); do
        $C ping -c1 -W1 192.0.2.20 >/dev/null 2>&1 && return 0
        $C bash -c 'exec 3<>/dev/tcp/192.0.2.20/9' 2>&1 | grep -q refused && return 0
        sleep 0.1
    done
    return 1
}
lab || { echo "the lab cannot be made here" >&2; exit 2; }

# The origin: answers as soon as the request's head is complete.
cat >"$work/origin.py" <<'EOF'
import socketserver
class H(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            data += chunk
        self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nORIGIN")
class S(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
S(("192.0.2.20", 80), H).serve_forever()
EOF
ip netns exec "$s" python3 "$work/origin.py" >"$work/origin.out" 2>&1 &
origin_pid=$!

# The client: N fresh connections, one GET each; counts which answer arrived first.
cat >"$work/client.py" <<'EOF'
import socket, sys, time
n = int(sys.argv[1])
deny = origin = other = 0
waits = {"deny": [], "origin": []}
for i in range(n):
    s = socket.create_connection(("192.0.2.20", 80), timeout=5)
    request = ("GET /%d HTTP/1.1\r\nHost: 192.0.2.20\r\n\r\n" % i).encode()
    sent = time.perf_counter()
    s.sendall(request)
    try:
        data = s.recv(65536)
    except OSError:
        data = b""
    wait = (time.perf_counter() - sent) * 1e6
    s.close()
    if b"ORIGIN" in data:
        origin += 1
        waits["origin"].append(wait)
    elif data:
        deny += 1
        waits["deny"].append(wait)
    else:
        other += 1
def pct(v, q):
    return sorted(v)[min(len(v) - 1, int(len(v) * q))] if v else 0
with open(sys.argv[2], "w") as f:
    for k in ("deny", "origin"):
        v = waits[k]
        f.write("%s first: wait p50 %.0f us, p90 %.0f us, p99 %.0f us\n" % (k, pct(v, .5), pct(v, .9), pct(v, .99)))
print("%d %d %d" % (deny, origin, other))
EOF

# The tap's capture: every frame on d0 with its kernel time, as "seconds kind client-port" lines
# for the GET frames (to port 80, "GET /") and the answers (from port 80 naming the deny page, or
# the responder's turned frames under its ethertype); runs until it is stopped.
cat >"$work/tap.py" <<'EOF'
import signal, socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_TIMESTAMPNS", 35), 1)
s.bind((sys.argv[1], 0))
out = open(sys.argv[2], "w")
signal.signal(signal.SIGTERM, lambda *_: (out.close(), sys.exit(0)))
open(sys.argv[3], "w").close()
while True:
    f, anc, _, _ = s.recvmsg(65536, 64)
    if len(f) < 54 or f[12:14] not in (b"\x08\x00", b"\x88\xb5") or f[23] != 6:
        continue
    sec, nsec = struct.unpack("qq", anc[0][2][:16])
    tcp = 14 + (f[14] & 15) * 4
    sport, dport = struct.unpack_from("!HH", f, tcp)
    body = f[tcp + (f[tcp + 12] >> 4) * 4:]
    if f[12:14] == b"\x88\xb5":
        kind, port = "answer", dport
    elif dport == 80 and body.startswith(b"GET /"):
        kind, port = "get", sport
    elif sport == 80 and b"deny.test" in body:
        kind, port = "answer", dport
    else:
        continue
    out.write("%d.%09d %s %d\n" % (sec, nsec, kind, port))
EOF
# From each GET frame to the first answer after it on the same client port: "p50 p99 count".
tap_span() {  # capture-file
    sort -n "$1" | awk '$2 == "get" { at[$3] = $1; next }
        ($3 in at) { d[n++] = ($1 - at[$3]) * 1e6; delete at[$3] }
        END { if (!n) { print "0 0 0"; exit } asort(d); printf "%.1f %.1f %d\n", d[int(n * .5) + 1], d[int(n * .99) + 1], n }'
}
start_tap() {  # capture-file
    rm -f "$work/tap.ready"
    python3 "$work/tap.py" d0 "$1" "$work/tap.ready" &
    capture_pid=$!
    for _ in $(seq 100); do [ -e "$work/tap.ready" ] && return 0; sleep 0.1; done
    return 1
}
stop_tap() {
    stop_pid "$capture_pid"
    capture_pid=""
}
# Nanoseconds on a CPU so far, summed over the threads of a process (its scheduler statistics).
cpu_ns() {  # pid
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'
}

start_fixture_admin "$work" || exit 1
admin_listener=$(free_port)

root="$work/qxd"
mkdir -p "$root"
cp -r "$here/runtime/." "$root/"
fixture_tables_only "$root"
chmod 755 "$work"
chmod -R a+rwX "$root"
t="policyprocessor[pp1]->nptransmit_deny_"
grep -v -E '^(request_protocol|snmp_agent|deny_page_http|webdb_download_enabled)( |$)' "$here/runtime/etc/qxd.conf" >"$root/etc/qxd.conf"
{
    echo "logger_disabled 1"
    echo "webdb_url http://127.0.0.1:$admin_port/download.php?api="
    echo "webdb_download_enabled 1"
    echo "webdb_applysettingscheck_enabled 0"
    echo "request_protocol 127.0.0.1:remoteadmin:$admin_listener"
    echo "remoteadmin_allow 127.0.0.1"
    echo "deny_page_http http://deny.test/block"
    echo "policyprocessor pp1"
    echo "policyprocessor[pp1]->inline $inline"
    echo "${t}client_device d0"
    echo "${t}client_smac 02:00:00:00:00:d0"
    echo "${t}client_flipmac 1"
    echo "${t}server_device d1"
    echo "${t}server_smac 02:00:00:00:00:d1"
    echo "networkprocessor np1"
    echo "networkprocessor[np1]->policyprocessor pp1"
    echo "networkprocessor[np1]->inline $inline"
    echo "capturemodule cm1"
    echo "capturemodule[cm1]->type pcaplive"
    echo "capturemodule[cm1]->networkprocessor np1"
    echo "capturemodule[cm1]->device d0"
    echo "capturemodule[cm1]->filter tcp dst port 80"
    for line in "${extra[@]}"; do echo "$line"; done
} >>"$root/etc/qxd.conf"
(cd "$root/bin" && HOSTNAME=qxbench exec "$qxd" -n >"$root/qxd.stdout" 2>"$root/qxd.stderr") &
server_pid=$!
# The tables are downloaded once the configuration manager runs; its first good load follows.
wait_for "$root/logs/qxd_message.log" "Configuration Manager started successfully." 120 &&
    wait_for "$root/logs/qxd_message.log" "capture module cm1 started" 60 || {
    echo "qxd did not start:" >&2
    cat "$root"/logs/qxd_error.log "$root/qxd.stderr" >&2
    exit 1
}
echo "# $(nproc) CPUs; $requests GETs; network and policy processor inline $inline${extra[*]:+; }${extra[*]}"
start_tap "$work/tap.qxd" || exit 1
qxd_cpu0=$(cpu_ns "$server_pid")
read -r deny origin other < <(ip netns exec "$c" python3 "$work/client.py" "$requests" "$work/waits.txt")
qxd_cpu=$(($(cpu_ns "$server_pid") - qxd_cpu0))
stop_tap
cat "$work/waits.txt"
awk -v d="$deny" -v o="$origin" -v x="$other" -v n="$requests" \
    'BEGIN { printf "deny first %d, origin first %d, neither %d: %.1f%% denied first\n", d, o, x, 100 * d / n }'

# The floor on the same tap: the daemon stopped, the no-work responder in its place.
stop_pid "$server_pid"
server_pid=""
responder="$build/bench/tap_responder"
[ -x "$responder" ] || { echo "build bench/tap_responder in $build (-DQX_BUILD_BENCH=ON)" >&2; exit 2; }
"$responder" d0 >"$work/responder.out" 2>&1 &
server_pid=$!
wait_for "$work/responder.out" ready 10 || { echo "tap_responder did not start" >&2; exit 1; }
start_tap "$work/tap.floor" || exit 1
floor_cpu0=$(cpu_ns "$server_pid")
ip netns exec "$c" python3 "$work/client.py" "$requests" "$work/waits.floor" >/dev/null
floor_cpu=$(($(cpu_ns "$server_pid") - floor_cpu0))
stop_tap
read -r q50 q99 qn < <(tap_span "$work/tap.qxd")
read -r f50 f99 fn < <(tap_span "$work/tap.floor")
echo "tap, GET frame to deny frame: qxd p50 $q50 us, p99 $q99 us ($qn GETs);" \
    "no-work responder p50 $f50 us, p99 $f99 us ($fn GETs)"
awk -v a="$q99" -v b="$f99" 'BEGIN { if (b > 0) printf "tap p99, qxd over the no-work responder: %.2fx\n", a / b }'
awk -v q="$qxd_cpu" -v f="$floor_cpu" -v n="$requests" \
    'BEGIN { printf "CPU time per GET: qxd %.0f us (all threads), no-work responder %.0f us\n", q / n / 1e3, f / n / 1e3 }'
