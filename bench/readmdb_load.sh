#!/bin/bash
# Runs bvn_load against a Release qxd whose lookups go to two private MariaDB servers (127.0.0.2
# and 127.0.0.3 on one port, as S1 and S2), both holding the driver's URLs in 8 pool tables with
# one insert time, so no lookup writes. Phase 1: N = 1, 16, 32 lockstep connections, each run
# followed by the same two SELECTs per URL straight through libmariadb (bvn_load --mdb) as the
# reference; around each daemon run the servers' "Connections" status and the PROCESSLIST count
# of user qx are shown (both must stay put). Phase 2: N = 16 while the driver sends five SIGUSR2
# reloads a second apart (it reports the queries near a signal apart), then the seconds from the
# last signal until the PROCESSLIST count is back to steady. Phase 3: N = 16 beside a stream of
# URLs the servers lack, with a URL queue that answers and then one that never does (their rate
# ratio). Everything is stopped at the end.
# Usage: bench/readmdb_load.sh [--build DIR] [--seconds S] [--urls N]
# Pin it like the other figures: taskset -c 10-14 bench/readmdb_load.sh
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-rel"
seconds=10
urls=10000
conns=32
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --urls) urls="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

qxd="$build/qxd/qxd"
load="$build/bench/bvn_load"
for f in "$qxd" "$load" /usr/sbin/mariadbd /usr/bin/mariadb-install-db /usr/bin/mariadb; do
    [ -x "$f" ] || { echo "missing $f (build with -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/qx_mdbload_XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
}
trap 'cleanup; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

. "$here/bench/common.sh"

user_arg=()
[ "$(id -u)" = 0 ] && user_arg=(--user=root)
mdb_port=$(free_port) && bvn=$(free_port) && queue=$(free_port) || { echo "no free port" >&2; exit 1; }

# The servers: one template data directory, a copy per server.
mariadb-install-db --no-defaults "${user_arg[@]}" --datadir="$work/tmpl" --auth-root-authentication-method=normal \
    --skip-test-db >"$work/install.out" 2>&1 || { cat "$work/install.out" >&2; exit 1; }
for n in 1 2; do
    d="$work/s$n"
    cp -a "$work/tmpl" "$d"
    mariadbd --no-defaults "${user_arg[@]}" --datadir="$d" --socket="$d/s.sock" --pid-file="$d/pid" \
        --log-error="$d/err.log" --bind-address=127.0.0.$((n + 1)) --port="$mdb_port" --skip-name-resolve \
        --skip-log-bin --innodb-buffer-pool-size=64M --max-connections=500 2>/dev/null &
    pids+=($!)
done
sql() {  # server statements...
    mariadb --no-defaults -S "$work/s$1/s.sock" -uroot -N -B "${@:2}"
}
for n in 1 2; do
    up=0
    for _ in $(seq 300); do
        kill -0 "${pids[$((n - 1))]}" 2>/dev/null || break
        mariadb-admin --no-defaults -S "$work/s$n/s.sock" -uroot ping >/dev/null 2>&1 && { up=1; break; }
        sleep 0.1
    done
    [ "$up" = 1 ] || { echo "server $n did not come up:" >&2; tail -5 "$work/s$n/err.log" >&2; exit 1; }
done
password="bench-$RANDOM$RANDOM"
"$load" --write-mdb-sql "$work/rows.sql" --urls "$urls" --pools 8 || exit 1
for n in 1 2; do
    # The reference connects as its own user, so the daemon's PROCESSLIST count stays its own.
    sql "$n" -e "CREATE DATABASE mdb1; CREATE USER 'qx'@'127.%' IDENTIFIED BY '$password';
                 GRANT SELECT, INSERT, UPDATE ON mdb1.* TO 'qx'@'127.%';
                 CREATE USER 'qxref'@'127.%' IDENTIFIED BY '$password'; GRANT SELECT ON mdb1.* TO 'qxref'@'127.%';" ||
        exit 1
    sql "$n" mdb1 <"$work/rows.sql" || exit 1
done
echo "# $urls URLs in 8 pools on 127.0.0.2 and 127.0.0.3 port $mdb_port"

# The daemon: the sample root, its server list from the answer cache.
root="$work/qxd"
mkdir -p "$root"
cp -r "$here/runtime/." "$root/"
printf 'mdb1\t127.0.0.2\tqx\t%s\nmdb1\t127.0.0.3\tqx\t%s\n' "$password" "$password" |
    python3 "$here/tests/fixtures/webdb_cache_writer.py" -o "$root/var/lib/qxd/config/readmdb.cache" || exit 1
echo "http S C 0" >"$root/var/lib/lists/protocolbvnlist.dat"
grep -v -E '^(request_protocol|snmp_agent)' "$here/runtime/etc/qxd.conf" >"$root/etc/qxd.conf"
cat >>"$root/etc/qxd.conf" <<EOF
request_protocol 127.0.0.1:bvn:$bvn
logger_disabled 1
installation_id qxm
lookup_newurl_hostname_enabled 0
read_protocol mdb
readmdb_numpools 8
readmdb_disable_local_socket 1
readmdb_initial_conns_per_server $conns
readmdb_startup_pause_msec 3000
urlque_store_host 127.0.0.1 $queue
EOF
# The worker may run as another user.
chmod 755 "$work"
chmod -R a+rwX "$root"
(cd "$root/bin" && HOSTNAME=qxbench MYSQL_TCP_PORT=$mdb_port exec "$qxd" -n >"$root/qxd.stdout" 2>"$root/qxd.stderr") &
server_pid=$!
pids+=($server_pid)
if ! wait_for "$root/logs/qxd_message.log" "QXP accepting bvn connections on port $bvn" 30; then
    echo "qxd did not start:" >&2
    cat "$root"/logs/*.log "$root/qxd.stderr" >&2
    exit 1
fi

counts() {  # server: its "Connections" status and the PROCESSLIST count of qx, over one connection
    sql "$1" -e "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'CONNECTIONS';
                 SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'qx'" | tr '\n' ' '
}
qx_count() {
    echo "$(sql 1 -e "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'qx'")" \
        "$(sql 2 -e "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'qx'")"
}

echo "# $(nproc) CPUs, affinity $(taskset -pc $$ | sed 's/.*: //'); load average $(cut -d' ' -f1-3 /proc/loadavg)"
# Warm-up: every pool and connection used once.
"$load" "$bvn" --connections "$conns" --seconds 2 --urls "$urls" >/dev/null
export QX_BENCH_MDB_PASSWORD="$password"
for n in 1 16 32; do
    before1=($(counts 1)) && before2=($(counts 2))
    echo "# N = $n"
    echo "daemon:    $("$load" "$bvn" --connections "$n" --seconds "$seconds" --urls "$urls" --pid "$server_pid")"
    after1=($(counts 1)) && after2=($(counts 2))
    # The reading connection is one of the server's connections.
    echo "  connections opened during the run: S1 $((after1[0] - before1[0] - 1)), S2 $((after2[0] - before2[0] - 1));" \
        "qx in PROCESSLIST before/after: S1 ${before1[1]}/${after1[1]}, S2 ${before2[1]}/${after2[1]}"
    echo "reference: $("$load" --mdb 127.0.0.2,127.0.0.3 --mdb-port "$mdb_port" --mdb-user qxref --pools 8 \
        --connections "$n" --seconds "$seconds" --urls "$urls")"
done

steady=$(qx_count)
echo "# N = 16 with five SIGUSR2 a second apart from the second second (steady qx count: $steady)"
started=$(date +%s.%N)
"$load" "$bvn" --connections 16 --seconds $((seconds > 8 ? seconds : 8)) --urls "$urls" --pid "$server_pid" \
    --reloads 5 >"$work/reload.out" &
load_pid=$!
# The driver sends the fifth signal at the fifth second of its run; then the fifth reload ends.
last=$(awk "BEGIN { printf \"%.3f\", $started + 5 }")
for _ in $(seq 200); do
    [ "$(grep -c "Configuration data loaded from file" "$root/logs/qxd_message.log")" -ge 6 ] && break
    sleep 0.1
done
back=""
for _ in $(seq 100); do
    if [ "$(qx_count)" = "$steady" ]; then
        back=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $last }")
        break
    fi
    sleep 0.1
done
wait "$load_pid"
echo "daemon:    $(cat "$work/reload.out")"
echo "  loads in the message log (start-up included): $(grep -c "Configuration data loaded from file" \
    "$root/logs/qxd_message.log")"
if [ -n "$back" ]; then
    echo "  qx count back to $steady ${back}s after the last SIGUSR2"
else
    echo "  qx count not back to $steady within 10 s: $(qx_count)"
fi
# Phase 3: N = 16 on the known URLs while one more connection asks URLs the servers lack, each
# of which goes to the URL queue: first beside a queue that answers every line "OK" (the floor),
# then beside one that accepts and never answers. The second rate over the first must stay at
# 0.9 or more: no lookup waits for the queue.
cat >"$work/queue.py" <<'PY'
import socket, sys, threading
mode, port = sys.argv[1], int(sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(64)
def serve(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        if mode == "ok":
            conn.sendall(b"OK\n" * data.count(b"\n"))
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
cat >"$work/unknown.py" <<'PY'
import socket, struct, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
end, n = time.time() + seconds, 0
while time.time() < end:
    n += 1
    s.sendall(b"\x01\x00\x03qxu\n" + struct.pack("<I", n) + b"http://new%d.test/x\n\n" % n)
    buf = b""
    while not buf.endswith(b"\n\n"):
        chunk = s.recv(4096)
        if not chunk:
            sys.exit(1)
        buf += chunk
print(n)
PY
# The two kinds alternate twice, so that the machine's drift falls on both alike.
for run in ok.1 silent.1 ok.2 silent.2; do
    mode=${run%.*}
    python3 "$work/queue.py" "$mode" "$queue" &
    queue_pid=$!
    for _ in $(seq 50); do ss -Htln "sport = :$queue" | grep -q . && break; sleep 0.1; done
    python3 "$work/unknown.py" "$bvn" "$seconds" >"$work/unknown.out" &
    unknown_pid=$!
    echo "daemon, queue $mode: $("$load" "$bvn" --connections 16 --seconds "$seconds" --urls "$urls" --pid "$server_pid" |
        tee "$work/known.$run")"
    wait "$unknown_pid"
    echo "  unknown URLs answered beside it: $(cat "$work/unknown.out")"
    stop_pid "$queue_pid"
done
rate() { sed -n 's/.* q\/s \([0-9]*\) .*/\1/p' "$work/known.$1.1" "$work/known.$1.2" | paste -sd+ | bc; }
echo "  known-URL rate, silent queue over answering queue: $(awk "BEGIN { printf \"%.2f\", \
    $(rate silent) / $(rate ok) }")"
echo "  URL queue lines in the error log: $(grep -c URLQueue "$root/logs/qxd_error.log")"
echo "# load average after $(cut -d' ' -f1-3 /proc/loadavg)"
