#!/bin/bash
# Runs the ICAP load driver against a Release qxd (and, with --c-icap, against c-icap with its
# url_check service passing everything) at several connection counts, in the allow mode (the 204
# path), and prints one line per point with the server CPU per request summed over every process
# of the server. Each server runs from a new directory under /tmp, listens on 127.0.0.1 only and
# is stopped at the end.
# Usage: bench/icap_compare.sh [--build DIR] [--c-icap] [--floor] [--floor-uring] [--no-qxd] [--connections "1 16 64"]
#                              [--seconds S] [--warmup S] [--threads N] [--repeat R] [--hold]
#   --build DIR    Release build directory with qxd and bench/icap_load (default build-rel)
#   --c-icap       also measure c-icap
#   --floor        also measure bench/icap_floor, a trivial server with the same threads (the floor)
#   --floor-uring  also measure the floor server on io_uring (needs liburing-dev at build time)
#   --no-qxd       skip qxd
#   --threads N    request_categorization_threads of qxd (default: the daemon's default)
#   --repeat R     runs per point (default 1)
#   --hold         start qxd, print its port and process ids, and wait for Ctrl-C (for strace/perf)
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
build="$here/build-rel"
with_cicap=0
with_qxd=1
with_floor=0
with_floor_uring=0
connections="1 16 64"
seconds=12
warmup=2
threads=""
repeat=1
hold=0
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --c-icap) with_cicap=1; shift ;;
    --no-qxd) with_qxd=0; shift ;;
    --floor) with_floor=1; shift ;;
    --floor-uring) with_floor_uring=1; shift ;;
    --connections) connections="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --hold) hold=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

qxd="$build/qxd/qxd"
load="$build/bench/icap_load"
for f in "$qxd" "$load"; do
    [ -x "$f" ] || { echo "missing $f (build with -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/qx_icapcmp_XXXXXX)
server_pid=""
cleanup() {
    stop_pid "$server_pid"
    server_pid=""
}
trap 'cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

measure() {  # label port path
    local label=$1 port=$2 path=$3 n r pids args
    pids=$(process_tree "$server_pid" | tr '\n' ' ')
    args=()
    for p in $pids; do args+=(--pid "$p"); done
    echo "# $label: processes $pids; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    for n in $connections; do
        for r in $(seq "$repeat"); do
            printf '%-6s ' "$label"
            "$load" "$port" --connections "$n" --seconds "$seconds" --warmup "$warmup" --mode allow --path "$path" \
                "${args[@]}"
        done
    done
    echo "# $label: load average after $(cut -d' ' -f1-3 /proc/loadavg)"
}

start_qxd() {
    local root="$work/qxd" port admin
    mkdir -p "$root"
    cp -r "$here/runtime/." "$root/"
    # Started as root, the daemon's worker runs as an unprivileged user that must write here.
    chmod 755 "$work"
    chmod -R a+rwX "$root"
    port=$(free_port) && admin=$(free_port) || { echo "no free port" >&2; return 1; }
    # The sample settings without the SNMP agent and listeners; the ICAP listener on loopback.
    grep -v -E '^(request_protocol|snmp_agent)' "$here/runtime/etc/qxd.conf" >"$root/etc/qxd.conf"
    {
        echo "request_protocol 127.0.0.1:icap:$port 127.0.0.1:remoteadmin:$admin"
        echo "remoteadmin_allow 127.0.0.1"
        echo "logger_disabled 1"
        [ -n "$threads" ] && echo "request_categorization_threads $threads"
    } >>"$root/etc/qxd.conf"
    launch_qxd "$root" "QXP accepting icap connections on port $port" 30 server_pid || return 1
    # The listener accepts before every categorisation thread is up; give them a moment.
    sleep 0.5
    qxd_port=$port
    qxd_root=$root
}

start_cicap() {
    local dir="$work/c-icap" port
    mkdir -p "$dir"
    port=$(free_port) || return 1
    # Enough threads for every connection at once; no access log (qxd writes none either).
    cat >"$dir/c-icap.conf" <<EOF
PidFile $dir/c-icap.pid
CommandsSocket $dir/c-icap.ctl
Timeout 300
MaxKeepAliveRequests 0
KeepAliveTimeout 600
StartServers 2
MaxServers 4
MinSpareThreads 10
MaxSpareThreads 200
ThreadsPerChild 80
MaxRequestsPerChild 0
Port 127.0.0.1:$port
TmpDir $dir
MaxMemObject 131072
DebugLevel 0
Pipelining on
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
TemplateDir /usr/share/c_icap/templates/
TemplateDefaultLanguage en
ServerLog $dir/server.log
Service url_check_module srv_url_check.so
url_check.Profile default pass ALL
EOF
    c-icap -N -f "$dir/c-icap.conf" >"$dir/out" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        ss -Htln "sport = :$port" | grep -q . && break
        sleep 0.1
    done
    if ! ss -Htln "sport = :$port" | grep -q .; then
        echo "c-icap did not start:" >&2
        cat "$dir/out" "$dir/server.log" >&2
        return 1
    fi
    sleep 1  # its children and their threads
    cicap_port=$port
}

start_floor() {  # [extra option of icap_floor]
    local port
    port=$(free_port) || return 1
    "$build/bench/icap_floor" "$port" --workers "${threads:-16}" "$@" >"$work/floor.out" 2>&1 &
    server_pid=$!
    wait_for "$work/floor.out" "listening" 10 || { cat "$work/floor.out" >&2; return 1; }
    floor_port=$port
}

echo "# $(nproc) CPUs usable of $(getconf _NPROCESSORS_ONLN); affinity $(taskset -pc $$ | sed 's/.*: //')"
if [ "$with_qxd" = 1 ]; then
    start_qxd || exit 1
    echo "# qxd on 127.0.0.1:$qxd_port, request_categorization_threads ${threads:-default}"
    if [ "$hold" = 1 ]; then
        echo "# holding; processes $(process_tree "$server_pid" | tr '\n' ' '); Ctrl-C ends"
        wait "$server_pid"
        exit 0
    fi
    measure qxd "$qxd_port" /qx
    cleanup
fi
if [ "$with_cicap" = 1 ]; then
    start_cicap || exit 1
    echo "# c-icap on 127.0.0.1:$cicap_port (url_check, pass ALL)"
    measure c-icap "$cicap_port" /url_check
    cleanup
fi
if [ "$with_floor" = 1 ]; then
    start_floor || exit 1
    echo "# icap_floor on 127.0.0.1:$floor_port, ${threads:-16} workers"
    measure floor "$floor_port" /qx
    cleanup
fi
if [ "$with_floor_uring" = 1 ]; then
    start_floor --uring || exit 1
    echo "# icap_floor on io_uring on 127.0.0.1:$floor_port, ${threads:-16} workers"
    measure floor-uring "$floor_port" /qx
    cleanup
fi
