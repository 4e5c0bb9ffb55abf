#!/bin/bash
# Counts the instructions a Release qxd spends per answered squid25 line, over the whole daemon
# (every thread: listener, policy, request log), with callgrind. The category list is the bench
# one (100,000 domains and 20,000 URLs in category 244, which the sample policy denies); the
# request log stays on. bench/squid_stream.py sends a fixed stream over lockstep connections and
# checks every answer. Each count is the total of a daemon that started, answered the stream and
# stopped, less the total of one that answered no line on the same connections, divided by the
# lines: so start-up, list loading and shutdown cancel out. Three streams, each in a daemon of its
# own: the mix (every fifth line denied), allowed lines only, denied lines only.
# Prints instructions per line for each, then the functions whose self count per line of the mix
# differs most from the baseline's. What the daemon's threads do by the clock (timers, polls)
# counts by the run's length under callgrind, not by its lines: the mix repeats within a few
# dozen instructions per line, a stream of one kind within a few hundred.
# Usage: bench/daemon_callgrind.sh [--build DIR] [--lines N] [--connections N] [--top N]
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
args=("$@")
build="$here/build-rel"
lines=20000
connections=4
top=40
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --lines) lines="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --top) top="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
need_release_qxd
# Installed for this benchmark only (apt-get, when missing); never in CI.
if ! command -v valgrind >/dev/null; then
    echo "# installing valgrind for this benchmark" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends valgrind >&2 ||
        { echo "cannot install valgrind" >&2; exit 2; }
fi
# A network of its own (loopback only): the daemon's reverse lookups of the client find no name
# server at once instead of waiting on one outside, so no count holds the timing of a network.
in_own_namespaces "-n" "${args[@]}"
for tool in valgrind callgrind_annotate python3 ss setpriv; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

work=$(mktemp -d /tmp/qx_callgrind_XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do stop_pid "$p"; done; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
bench_category_lists "$work"
mkdir -p "$work/cg"
chmod 1777 "$work/cg"

# One daemon under callgrind answering one stream; its count goes to $work/<name>.out.
count() {  # name stream-lines kind
    local name=$1 root="$work/$1" port pid rc
    port=$(free_port) || { echo "$name: no free port" >&2; return 1; }
    bench_squid_root "$root" "$work" "$port" ""
    # Started as the user the daemon would drop to: callgrind makes its output file at the start
    # and writes it at the end, after that switch.
    (cd "$root/bin" && HOSTNAME=qxbench exec setpriv --reuid=nobody --regid=nogroup --clear-groups valgrind --tool=callgrind --quiet --vgdb=no \
        --callgrind-out-file="$work/cg/$name.cg" "$qxd" -n >"$root/qxd.stdout" 2>"$root/qxd.stderr") &
    pid=$!
    pids+=("$pid")
    # The listeners open before the policy is in place; lines are answered once it is.
    if ! wait_for "$root/logs/qxd_message.log" "QXP accepting squid25 connections on port $port" 900 ||
        ! wait_for "$root/logs/qxd_message.log" "Configuration Manager started successfully" 900; then
        echo "$name: qxd did not start" >&2
        cat "$root"/logs/*.log "$root/qxd.stderr" >&2
        return 1
    fi
    python3 "$here/bench/squid_stream.py" "$port" "$2" "$connections" "$3" >"$work/$name.driver" 2>&1
    rc=$?
    # Callgrind writes its count as the daemon ends: give it the time it takes under the tool.
    kill -TERM "$pid"
    for _ in $(seq 3000); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    wait "$pid" 2>/dev/null
    [ "$rc" = 0 ] || { echo "$name: $(cat "$work/$name.driver")" >&2; return 1; }
    [ -s "$work/cg/$name.cg" ] || { echo "$name: no callgrind output" >&2; cat "$root/qxd.stderr" >&2; return 1; }
    sed 's/^/# /' "$work/$name.driver"
}

total_of() { sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$work/cg/$1.cg" | head -1; }

# Self counts per function, "count<TAB>function" (file names dropped).
self_counts() {
    callgrind_annotate --inclusive=no --threshold=100 "$work/cg/$1.cg" 2>/dev/null |
        sed -n 's/^ *\([0-9,][0-9,]*\) ([^)]*) *[^:]*:\(.*\)$/\1\t\2/p; s/^ *\([0-9,][0-9,]*\)  *[^:(]*:\(.*\)$/\1\t\2/p' |
        tr -d ','
}

echo "# qxd $qxd under callgrind; $lines lines per stream, $connections lockstep connections"
echo "# lists: $(wc -l <"$work/domains") domains, $(wc -l <"$work/urls") URLs"
# One after another: every daemon opens the same fixed listeners (remote administration).
count none 0 mix || exit 1
count mix "$lines" mix || exit 1
count allow "$lines" allow || exit 1
count deny "$lines" deny || exit 1

base=$(total_of none)
echo "# baseline (no line): $base instructions"
for name in mix allow deny; do
    t=$(total_of "$name")
    awk -v n="$name" -v t="$t" -v b="$base" -v l="$lines" \
        'BEGIN { printf "%-6s %.0f instructions per line (%d total)\n", n, (t - b) / l, t }'
done

echo "# self instructions per line of the mix, less the baseline's, most first"
self_counts none >"$work/none.self"
self_counts mix >"$work/mix.self"
awk -F'\t' -v l="$lines" -v top="$top" '
    NR == FNR { base[$2] += $1; next }
    { mix[$2] += $1 }
    END { for (f in mix) d[f] = mix[f] - base[f]
          for (f in base) if (!(f in mix)) d[f] = -base[f]
          n = 0; for (f in d) order[n++] = f
          # Largest first (a simple selection: the list is short).
          for (i = 0; i < n && i < top; i++) {
              best = i; for (j = i + 1; j < n; j++) if (d[order[j]] > d[order[best]]) best = j
              t = order[i]; order[i] = order[best]; order[best] = t
              printf "%8.1f  %s\n", d[order[i]] / l, order[i] } }' "$work/none.self" "$work/mix.self"
