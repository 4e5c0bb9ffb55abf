#!/bin/bash
# Compares a Release qxd with Debian's squidGuard as squid redirectors, driven by bench/squid_load
# with the same squid25 lines in the same run. Both sides get the same category list: 100,000
# domains and 20,000 URLs, made the same way on every run. qxd reads it as a category URL list
# file (category 244, which the sample policy denies) in a copy of the sample root; squidGuard
# gets it as one dest (domainlist and urllist, its db built with -C all) that its acl redirects,
# passing the rest. squidGuard runs the way squid runs helper children, one process per
# connection, behind socat TCP-LISTEN:<port>,fork EXEC:"squidGuard -c <conf>".
# The lines alternate between allowed and denied ones; before the run each line is sent once to
# each side and its reply checked for the side's form (qxd: the URL itself or its deny page URL;
# squidGuard: "ERR" to pass, "OK rewrite-url=..." to redirect), and the driver then counts only
# answers equal to those replies. Both servers stay up for the whole run and the sides take turns
# at every connection count. The server CPU per decision is user and system time of every process
# of the server (qxd; socat with its children and the squidGuard processes) from /proc, sampled
# when the warm-up ends and when the measured run ends.
# The floor, in the same run and in turn with the others: bench/line_floor, a server with the
# daemon's thread layout that answers each line with its URL and decides nothing (so what the
# kernel and the driver alone charge for a line); after each connection count the ratio of qxd's
# CPU per decision to the floor's is printed.
# squidGuard is installed for the benchmark only (apt-get, when missing); never in CI.
# Usage: bench/squidguard_compare.sh [--build DIR] [--connections "1 16 64"] [--seconds S]
#                                    [--warmup S] [--repeat R] [--no-squidguard] [--no-qxd]
#                                    [--no-floor] [--pipeline DEPTH] [--perf FILE]
#   --pipeline DEPTH  after the connection counts, one connection that keeps DEPTH lines
#                outstanding, on each side, with the ratios of qxd's rate and CPU per decision to
#                the floor's
#   --perf FILE  perf records qxd (call graphs) over its sampled span, at every point, into FILE
#                (the last point's record stays), for a profile of where its time goes
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
args=("$@")
build="$here/build-rel"
connections="1 16 64"
seconds=10
warmup=2
repeat=1
with_qxd=1
with_sg=1
with_floor=1
perf_file=""
pipeline=""
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --no-squidguard) with_sg=0; shift ;;
    --no-qxd) with_qxd=0; shift ;;
    --no-floor) with_floor=0; shift ;;
    --perf) perf_file="$2"; shift 2 ;;
    --pipeline) pipeline="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
need_release_qxd
load="$build/bench/squid_load"
[ -x "$load" ] || { echo "missing $load (build with -DQX_BUILD_BENCH=ON)" >&2; exit 2; }
for tool in socat ss; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
if [ "$with_sg" = 1 ] && ! command -v squidGuard >/dev/null; then
    echo "# installing squidguard for this benchmark" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends squidguard >&2 ||
        { echo "cannot install squidguard" >&2; exit 2; }
fi
# A network of its own (loopback only): the daemon's reverse lookups of the client reach no name
# server outside this machine.
in_own_namespaces "-n" "${args[@]}"

work=$(mktemp -d /tmp/qx_sgcompare_XXXXXX)
qxd_pid=""
sg_pid=""
floor_pid=""
trap 'stop_pid "$qxd_pid"; stop_pid "$sg_pid"; stop_pid "$floor_pid"; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# The shared list: domain i is blk<i>.test, URL i is url<i>.test/dir<i>/page<i>.html.
bench_category_lists "$work"

# Allowed: hosts outside the list, and a listed URL's host with another path. Denied: listed
# domains (the domain itself and a host below it) and listed URLs.
allow_urls=(http://allowed.test/ http://www.free00042.test/news/today.html
    http://url00042.test/dir42/other.html http://noblk031337.test/a/b.html)
deny_urls=(http://blk000042.test/ http://www.blk031337.test/a/b.html
    http://url00042.test/dir42/page42.html http://url19999.test/dir19999/page19999.html)
# A free port below the ephemeral range, which the drivers' own connections take from.
pick_port() {
    local port
    for _ in $(seq 50); do
        port=$(free_port) || return 1
        [ "$port" -lt 32768 ] && { echo "$port"; return 0; }
    done
    return 1
}

# Whether something listens on the port within ten seconds.
listening() {  # port
    for _ in $(seq 100); do
        ss -Htln "sport = :$1" | grep -q . && return 0
        sleep 0.1
    done
    return 1
}

line_of() { echo "$1 10.0.0.1/- - GET"; }

start_qxd() {
    local root="$work/qxd"
    qxd_port=$(pick_port) || { echo "no free port" >&2; return 1; }
    bench_squid_root "$root" "$work" "$qxd_port" "logger_disabled 1"
    launch_qxd "$root" "QXP accepting squid25 connections on port $qxd_port" 60 qxd_pid || return 1
    grep -h "Category URL List Loaded" "$root/logs/qxd_message.log" | sed 's/^/# qxd: /'
}

start_squidguard() {
    local dir="$work/sg"
    mkdir -p "$dir/db/blk" "$dir/log"
    cp "$work/domains" "$dir/db/blk/domains"
    cp "$work/urls" "$dir/db/blk/urls"
    cat >"$dir/squidGuard.conf" <<EOF
dbhome $dir/db
logdir $dir/log
dest blk {
	domainlist blk/domains
	urllist blk/urls
}
acl {
	default {
		pass !blk all
		redirect http://qxbench/deny?clientaddr=%a&clientname=%n&clientuser=%i&clientgroup=%s&targetgroup=%t&url=%u
	}
}
EOF
    squidGuard -c "$dir/squidGuard.conf" -C all >"$dir/build.out" 2>&1 ||
        { echo "squidGuard -C all failed:" >&2; cat "$dir/build.out" "$dir"/log/* >&2; return 1; }
    sg_port=$(pick_port) || { echo "no free port" >&2; return 1; }
    socat "TCP-LISTEN:$sg_port,bind=127.0.0.1,reuseaddr,fork" EXEC:"squidGuard -c $dir/squidGuard.conf" \
        >"$dir/socat.out" 2>&1 &
    sg_pid=$!
    listening "$sg_port" || { echo "socat did not listen" >&2; cat "$dir/socat.out" >&2; return 1; }
    echo "# squidGuard $(squidGuard -v 2>&1 | head -1) db: $(ls "$dir/db/blk" | tr '\n' ' ')"
}

# The floor with as many workers as the daemon's connection threads.
start_floor() {
    local workers
    workers=$(sed -n 's/^request_categorization_threads  *\([0-9]*\).*/\1/p' "$here/runtime/etc/qxd.conf")
    floor_port=$(pick_port) || { echo "no free port" >&2; return 1; }
    "$build/bench/line_floor" "$floor_port" --workers "${workers:-16}" >"$work/floor.out" 2>&1 &
    floor_pid=$!
    listening "$floor_port" || { echo "line_floor did not listen" >&2; cat "$work/floor.out" >&2; return 1; }
    echo "# $(cat "$work/floor.out")"
}

# One reply of a side to one line, on a connection of its own.
reply_of() {  # port line
    printf '%s\n' "$2" | socat -t 5 - "TCP:127.0.0.1:$1"
}

# Sends each line once, checks that its reply has the side's form, and collects driver options
# that demand exactly those replies.
probe() {  # side port -> sets probe_args
    local side=$1 port=$2 url line reply ok
    probe_args=()
    for url in "${allow_urls[@]}"; do
        line=$(line_of "$url")
        reply=$(reply_of "$port" "$line")
        case "$side" in
        qxd) [ "$reply" = "$url" ] && ok=1 || ok=0 ;;
        squidguard) [ "$reply" = "ERR" ] && ok=1 || ok=0 ;;
        floor) [ "$reply" = "$url" ] && ok=1 || ok=0 ;;
        esac
        [ "$ok" = 1 ] || { echo "$side: allowed line '$line' got '$reply'" >&2; return 1; }
        probe_args+=(--allow "$line" --allow-reply "$reply\\n")
    done
    for url in "${deny_urls[@]}"; do
        line=$(line_of "$url")
        reply=$(reply_of "$port" "$line")
        case "$side" in
        qxd) case "$reply" in http://qxbench/deny\?*cat=244*) ok=1 ;; *) ok=0 ;; esac ;;
        squidguard) case "$reply" in 'OK rewrite-url="http://qxbench/deny?'*) ok=1 ;; *) ok=0 ;; esac ;;
        floor) [ "$reply" = "$url" ] && ok=1 || ok=0 ;;
        esac
        [ "$ok" = 1 ] || { echo "$side: denied line '$line' got '$reply'" >&2; return 1; }
        probe_args+=(--deny "$line" --deny-reply "$reply\\n")
    done
    echo "# $side replies: allowed '${probe_args[3]%\\n}', denied '${probe_args[$((${#allow_urls[@]} * 4 + 3))]%\\n}'"
}

# User + system ticks of a process and all its descendants, from one read of /proc: the total,
# then the sum of each command name ("total socat=... squidGuard=...").
tree_ticks() {  # root pid
    cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
        { pid = $1; rest = substr($0, index($0, ") ") + 2); split(rest, f, " ")
          name = substr($0, index($0, "(") + 1); name = substr(name, 1, index(name, ") ") - 1)
          parent[pid] = f[2]; ticks[pid] = f[12] + f[13]; comm[pid] = name }
        END { total = 0
              for (p in ticks) { q = p; for (depth = 0; q != "" && q != 0 && depth < 64; depth++) {
                  if (q == root) { total += ticks[p]; by[comm[p]] += ticks[p]; break }; q = parent[q] } }
              printf "%d", total; for (c in by) printf " %s=%d", c, by[c]; printf "\n" }'
}

# Microseconds of CPU per decision for a tick count over a span (seconds) at a rate.
per_decision() {  # ticks rate span
    awk -v t="$1" -v hz="$hz" -v r="${2:-0}" -v s="$3" \
        'BEGIN { if (r > 0 && s > 0) printf "%.2f", t / hz * 1e6 / (r * s); else print "-" }'
}

now() { date +%s.%N; }

hz=$(getconf CLK_TCK)
# The driver runs a second longer than the span sampled for CPU, so that every process of the
# server is still there when the span ends (squidGuard's go with their connections).
measure() {  # side port root-pid connections driver-options...
    local side=$1 port=$2 pid=$3 n=$4 load_pid t0 t1 before after load_before load_after rc out rate cpu
    local span split item name was
    shift 4
    out="$work/load.$side.$n.out"
    "$load" "$port" --connections "$n" --seconds "$(awk -v s="$seconds" 'BEGIN { print s + 1 }')" --warmup "$warmup" "$@" >"$out" 2>&1 &
    load_pid=$!
    sleep "$(awk -v w="$warmup" 'BEGIN { print w + 0.3 }')"
    t0=$(now)
    before=$(tree_ticks "$pid")
    load_before=$(tree_ticks "$load_pid")
    if [ -n "$perf_file" ] && [ "$side" = qxd ]; then
        perf record -q -g -o "$perf_file" -p "$pid" -- sleep "$seconds" 2>/dev/null
    else
        sleep "$seconds"
    fi
    t1=$(now)
    after=$(tree_ticks "$pid")
    load_after=$(tree_ticks "$load_pid")
    wait "$load_pid"
    rc=$?
    rate=$(sed -n 's/.*: \([0-9][0-9]*\) decisions\/s.*/\1/p' "$out")
    span=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    cpu=$(per_decision $((${after%% *} - ${before%% *})) "$rate" "$span")
    last_cpu=$cpu
    last_rate=$rate
    # Per command, when the server has more than one kind of process.
    split=""
    for item in ${after#* }; do
        name=${item%%=*}
        was=$(echo " ${before#* } " | sed -n "s/.* $name=\([0-9]*\) .*/\1/p")
        split="$split $name $(per_decision $((${item#*=} - ${was:-0})) "$rate" "$span")"
    done
    [ "$(echo "$split" | wc -w)" -gt 2 ] || split=""
    printf '%-10s %s; server CPU %s us per decision%s; driver CPU %s us%s\n' "$side" "$(cat "$out")" "$cpu" \
        "${split:+ (by command:$split)}" \
        "$(per_decision $((${load_after%% *} - ${load_before%% *})) "$rate" "$span")" \
        "$([ "$rc" = 0 ] || echo " (driver exit $rc)")"
}

echo "# $(nproc) CPUs usable of $(getconf _NPROCESSORS_ONLN); affinity $(taskset -pc $$ | sed 's/.*: //')"
echo "# lists: $(wc -l <"$work/domains") domains, $(wc -l <"$work/urls") URLs; ${#allow_urls[@]} allowed and ${#deny_urls[@]} denied lines alternating"
if [ "$with_qxd" = 1 ]; then
    start_qxd || exit 1
    probe qxd "$qxd_port" || exit 1
    qxd_args=("${probe_args[@]}")
fi
if [ "$with_floor" = 1 ]; then
    start_floor || exit 1
    probe floor "$floor_port" || exit 1
    floor_args=("${probe_args[@]}")
fi
if [ "$with_sg" = 1 ]; then
    start_squidguard || exit 1
    probe squidguard "$sg_port" || exit 1
    sg_args=("${probe_args[@]}")
fi
for n in $connections; do
    for _ in $(seq "$repeat"); do
        qxd_cpu=""
        floor_cpu=""
        [ "$with_qxd" = 1 ] && measure qxd "$qxd_port" "$qxd_pid" "$n" "${qxd_args[@]}" && qxd_cpu=$last_cpu
        [ "$with_floor" = 1 ] && measure floor "$floor_port" "$floor_pid" "$n" "${floor_args[@]}" && floor_cpu=$last_cpu
        [ "$with_sg" = 1 ] && measure squidguard "$sg_port" "$sg_pid" "$n" "${sg_args[@]}"
        if [ -n "$qxd_cpu" ] && [ -n "$floor_cpu" ]; then
            awk -v n="$n" -v q="$qxd_cpu" -v f="$floor_cpu" 'BEGIN { if (q + 0 > 0 && f + 0 > 0)
                printf "ratio      %d connections: qxd CPU per decision %.2f times the floor\n", n, q / f }'
        fi
    done
done
if [ -n "$pipeline" ]; then
    for _ in $(seq "$repeat"); do
        qxd_cpu=""
        floor_cpu=""
        [ "$with_qxd" = 1 ] && measure qxd "$qxd_port" "$qxd_pid" 1 "${qxd_args[@]}" --pipeline "$pipeline" &&
            qxd_cpu=$last_cpu && qxd_rate=$last_rate
        [ "$with_floor" = 1 ] && measure floor "$floor_port" "$floor_pid" 1 "${floor_args[@]}" --pipeline "$pipeline" &&
            floor_cpu=$last_cpu && floor_rate=$last_rate
        [ "$with_sg" = 1 ] && measure squidguard "$sg_port" "$sg_pid" 1 "${sg_args[@]}" --pipeline "$pipeline"
        if [ -n "$qxd_cpu" ] && [ -n "$floor_cpu" ]; then
            awk -v d="$pipeline" -v q="$qxd_cpu" -v f="$floor_cpu" -v qr="$qxd_rate" -v fr="$floor_rate" \
                'BEGIN { if (q + 0 > 0 && f + 0 > 0 && fr + 0 > 0)
                printf "ratio      pipelined depth %d: qxd rate %.2f times the floor, CPU per decision %.2f times\n", d, qr / fr, q / f }'
        fi
    done
fi
echo "# load average after $(cut -d' ' -f1-3 /proc/loadavg)"
