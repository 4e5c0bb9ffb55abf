#!/bin/bash
# Frames per CPU-second of the packet path against a DPI tool reading the same file: a Release qxd
# in a new root under /tmp replays bench_mix.pcap LOOPS times (pcapfile "loop", one network
# processor worker), and ndpiReader reads it LOOPS times in one process ("-l"). qxd's CPU is that
# of its worker process (user+system, every thread) from the moment the first frame is counted
# until E.1.8.1.2 has counted every pass; its frames are E.1.8.1.2 - E.1.8.1.3 over that span.
# Everything runs in a network namespace of its own (unshare -n): the deny packets the policy
# processor would send go nowhere.
# qxd runs twice: on the sample root alone (no protocol rows: the flow table without patterns) and
# with fixture F's tables and their http, ssl and dns rows (the patterns at work).
# ndpiReader (package libndpi-bin) is installed by this script when missing: it is a benchmark
# peer only, never a build or test dependency.
# With --pde the file is bench_detect.pcap (20,000 connections of the protocols both tools know,
# see tests/pcaps/make_pcaps.py) and qxd runs with a row for every protocol in it, once in
# detection mode (pde_enabled 1) and once in pattern mode beside it; qxd and ndpiReader both run
# on CPU 1 (taskset), and the figures add connections (the file's) per CPU-second.
# Usage: bench/pcap_compare.sh [--build DIR] [--loops N] [--inline] [--no-ndpi] [--pde]
#   --build DIR  Release build directory with qxd (default build-rel)
#   --loops N    passes over the file (default 20)
#   --inline     network and policy processor inline (the worker is the capture thread)
#   --no-ndpi    skip ndpiReader
#   --pde        the detection comparison
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
build="$here/build-rel"
loops=20
inline=0
with_ndpi=1
pde=0
args=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --loops) loops="$2"; shift 2 ;;
    --inline) inline=1; shift ;;
    --no-ndpi) with_ndpi=0; shift ;;
    --pde) pde=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

if [ -z "${QX_BENCH_NETNS:-}" ] && [ "$with_ndpi" = 1 ] && ! command -v ndpiReader >/dev/null; then
    echo "# installing libndpi-bin for the comparison" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libndpi-bin >/dev/null || exit 2
fi
# Installed before the namespace, which has no way out.
in_own_namespaces "-n" "${args[@]}"

need_release_qxd

work=$(mktemp -d /tmp/qx_pcapcmp_XXXXXX)
server_pid=""
admin_pid=""
cleanup() {
    stop_pid "$server_pid"
    stop_pid "$admin_pid"
    server_pid="" admin_pid=""
}
trap 'cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

pin=()
if [ "$pde" = 1 ]; then
    pcap="$work/bench_detect.pcap"
    /usr/bin/python3 "$here/tests/pcaps/make_pcaps.py" "$work" bench_detect || exit 1
    connections_per_pass=20000
    pin=(taskset -c 1)
else
    pcap="$work/bench_mix.pcap"
    /usr/bin/python3 "$here/tests/pcaps/make_pcaps.py" "$work" bench || exit 1
    connections_per_pass=20000
fi
frames_per_pass=$(capinfos -Tcm "$pcap" | tail -1 | cut -d, -f2)
# Every protocol of bench_detect.pcap, by the names detection rows have: the definitions file
# gets the missing ones (their expressions serve pattern mode) and ssh and ftp in group "misc".
detect_rows='[["http", "tcp"], ["ssl.misc", "tcp"], ["dns.misc", "udp"], ["ssh.misc", "tcp"], ["bittorrent.p2p", "tcp"],
 ["irc.im", "tcp"], ["smtp.mail", "tcp"], ["pop3.mail", "tcp"], ["imap.mail", "tcp"], ["ftp.misc", "tcp"],
 ["rdp.misc", "tcp"], ["socks.misc", "tcp"], ["rtsp.media", "tcp"], ["sip.voip", "udp"]]'
detect_protocols() {  # protocols.xml
    local file=$1 defs="$work/detect_protocols.xml" name group regex
    : >"$defs"
    while IFS='|' read -r name group regex; do
        printf '    <Protocol>\n      <ProtocolName>%s</ProtocolName>\n      <ProtocolAlias group="%s">%s</ProtocolAlias>\n      <ProtocolRegex>%s</ProtocolRegex>\n    </Protocol>\n' \
            "$name" "$group" "$name" "$regex" >>"$defs"
    done <<'ROWS'
bittorrent|p2p|^\x13BitTorrent protocol
irc|im|^NICK 
rdp|misc|^\x03\x00
socks|misc|^\x04\x01
rtsp|media|^(DESCRIBE|SETUP|PLAY|OPTIONS) rtsp://
ROWS
    awk -v defs="$defs" '
        /group="remote">ssh</ { sub(/group="remote"/, "group=\"misc\"") }
        /group="file">ftp</ { sub(/group="file"/, "group=\"misc\"") }
        /<\/ProtocolArray>/ && !done { while ((getline line < defs) > 0) print line; done = 1 }
        { print }' "$file" >"$file.new" && mv "$file.new" "$file"
}

E=.1.3.6.1.4.1.47113
snmp() {  # oid -> number
    snmpget -m '' -On -v2c -c public -t 2 -r 1 "127.0.0.1:$snmp_port" "$1" 2>/dev/null | sed -n 's/.*: //p'
}
cpu_ticks() {  # pids -> utime+stime
    local sum=0 pid f
    for pid in "$@"; do
        f=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
        set -- $f
        sum=$((sum + ${12} + ${13}))
    done
    echo "$sum"
}

# One replay through a fresh root: $1 names it, $2 is 1 to load fixture F's tables with the http,
# ssl and dns protocol rows (as deny_race.sh does), 2 with the rows of every protocol of
# bench_detect.pcap, 0 for the sample root alone, whose empty protocol table leaves the flow table
# working without a pattern; $3 is the network processor's pde_enabled.
measure() {  # label rows [pde]
    local label=$1 rows=$2 detect=${3:-0}
    root="$work/qxd-$rows"
    mkdir -p "$root" "$work/snmp"
    cp -r "$here/runtime/." "$root/"
    chmod 755 "$work"
    chmod -R a+rwX "$root" "$work/snmp"
    snmp_port=$((20000 + RANDOM % 20000))
    echo "agentaddress udp:127.0.0.1:$snmp_port" >"$work/snmp/qxd-snmp.conf"
    echo "rocommunity public 127.0.0.1" >>"$work/snmp/qxd-snmp.conf"
    grep -v -E '^(request_protocol|webdb_download_enabled)( |$)' "$here/runtime/etc/qxd.conf" >"$root/etc/qxd.conf"
    if [ "$rows" = 2 ]; then
        detect_protocols "$root/etc/protocols/protocols.xml"
        start_fixture_admin "$work" "$detect_rows" || exit 1
    elif [ "$rows" = 1 ]; then
        start_fixture_admin "$work" || exit 1
    fi
    if [ "$rows" != 0 ]; then
        fixture_tables_only "$root"
        {
            echo "webdb_url http://127.0.0.1:$admin_port/download.php?api="
            echo "webdb_download_enabled 1"
            echo "webdb_applysettingscheck_enabled 0"
        } >>"$root/etc/qxd.conf"
    fi
    {
        echo "logger_disabled 1"
        echo "policyprocessor pp1"
        echo "policyprocessor[pp1]->inline $inline"
        echo "networkprocessor np1"
        echo "networkprocessor[np1]->policyprocessor pp1"
        echo "networkprocessor[np1]->threads 1"
        echo "networkprocessor[np1]->inline $inline"
        echo "networkprocessor[np1]->pde_enabled $detect"
        echo "capturemodule cm1"
        echo "capturemodule[cm1]->type pcapfile"
        echo "capturemodule[cm1]->networkprocessor np1"
        echo "capturemodule[cm1]->filename $pcap"
        echo "capturemodule[cm1]->loop $loops"
    } >>"$root/etc/qxd.conf"

    (cd "$root/bin" && SNMPCONFPATH="$work/snmp" SNMP_PERSISTENT_DIR="$work/snmp" HOSTNAME=qxbench \
        exec "${pin[@]}" "$qxd" -n >"$root/qxd.stdout" 2>"$root/qxd.stderr") &
    server_pid=$!
    wait_for "$root/logs/qxd_message.log" "capture module cm1 started" 60 || {
        echo "qxd did not start:" >&2
        cat "$root"/logs/qxd_error.log "$root/qxd.stderr" >&2
        exit 1
    }
    local loaded
    loaded=$(grep -o 'Loaded [0-9]* of [0-9]* protocol patterns' "$root/logs/qxd_message.log" | tail -1)
    local total=$((frames_per_pass * loops)) p0="" p c0 d0 c1 p1 d1 pids=""
    for _ in $(seq 6000); do
        kill -0 "$server_pid" 2>/dev/null || { echo "qxd ended early:" >&2; cat "$root/logs/qxd_error.log" >&2; break; }
        p=$(snmp $E.1.8.1.2)
        if [ -z "$p0" ] && [ -n "$p" ] && [ "$p" -gt 0 ]; then
            pids=$(process_tree "$server_pid")
            c0=$(cpu_ticks $pids) p0=$p d0=$(snmp $E.1.8.1.3)
        fi
        [ -n "$p" ] && [ "$p" -ge "$total" ] && break
        sleep 0.05
    done
    c1=$(cpu_ticks $pids) p1=$(snmp $E.1.8.1.2) d1=$(snmp $E.1.8.1.3)
    local hz frames
    hz=$(getconf CLK_TCK)
    frames=$(((p1 - p0) - (d1 - d0)))
    awk -v l="$label" -v f="$frames" -v c=$((c1 - c0)) -v hz="$hz" -v d=$((d1 - d0)) -v p="$loaded" \
        -v k=$((connections_per_pass * loops)) -v t="$total" \
        'BEGIN { s = c / hz; printf "qxd %-10s %10d frames %8.2f CPU-s %12.0f frames/CPU-s %10.0f connections/CPU-s (ring drops %d; %s)\n", l, f, s, (s > 0 ? f / s : 0), (s > 0 ? k * f / t / s : 0), d, p }'
    cleanup
}

echo "# $(nproc) CPUs; $(basename "$pcap"): $frames_per_pass frames, $connections_per_pass connections, $loops passes; inline $inline"
if [ "$pde" = 1 ]; then
    measure "detection" 2 1
    measure "patterns" 2 0
else
    measure "flow table" 0
    measure "patterns" 1
fi

if [ "$with_ndpi" = 1 ]; then
    /usr/bin/time -f "%U %S" -o "$work/ndpi.time" "${pin[@]}" ndpiReader -i "$pcap" -q -l "$loops" >"$work/ndpi.out" 2>&1
    read -r u s <"$work/ndpi.time"
    awk -v f=$((frames_per_pass * loops)) -v u="$u" -v s="$s" -v k=$((connections_per_pass * loops)) \
        'BEGIN { t = u + s; printf "ndpiReader %10d frames %8.2f CPU-s %12.0f frames/CPU-s %10.0f connections/CPU-s\n", f, t, (t > 0 ? f / t : 0), (t > 0 ? k / t : 0) }'
fi
