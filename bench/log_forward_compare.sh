#!/bin/bash
# Forwarding side by side with rsyslog (by hand, never in CI): log_forward_load sends the same N
# numbered entries to lm5_forward (version-2 frames on its input port) and to an unprivileged
# rsyslogd (imptcp in, omfwd out through a disk-assisted queue); each forwards to its own
# v2_collector.py sink. Both sinks are stopped, killed and restarted at 30% and 60% of the stream,
# as in the forwarding runs: reading stopped, the socket's Recv-Q noted once stable (the records
# it holds are stranded, beyond any sender's reach), SIGKILL, restart at least 2 s later once the
# forwarder queues on disk. A side ends when everything arrived or its sink got nothing for 10 s;
# its forwarder then gets SIGTERM, and what arrives only after that is reported apart.
#   log_forward_compare.sh <Release build dir with benchmarks> [entries, default 2000000]
# KEEP_RUN_DIR=1 keeps the temporary directory (sink files, logs) for a look afterwards.
set -u
BUILD=$(cd "$1" && pwd); N=${2:-2000000}
HERE=$(cd "$(dirname "$0")" && pwd)
F=$BUILD/tests/harness/lm5_forward; LOAD=$BUILD/bench/log_forward_load
C=$HERE/../tests/fixtures/v2_collector.py
RECORD=320; TOTAL=$((N * RECORD))
command -v rsyslogd > /dev/null || { echo "rsyslogd is not installed"; exit 2; }
[ -x "$F" ] && [ -x "$LOAD" ] || { echo "build lm5_forward and log_forward_load in $BUILD first"; exit 2; }
[ "$N" -ge 2000000 ] || echo "note: fewer than 2M entries, figures not comparable"
DIR=$(mktemp -d); chmod 755 "$DIR"; cd "$DIR"
mkdir -p lm5/q rsyslog/wd rsyslog/spool
FWD=; RSY=; LOADER=
cleanup() {
    kill $FWD $RSY $LOADER 2>/dev/null
    for p in lm5/col.pid rsyslog/col.pid; do [ -f $p ] && kill "$(cat $p)" 2>/dev/null; done
    wait 2>/dev/null
    if [ -n "${KEEP_RUN_DIR:-}" ]; then echo "run directory kept: $DIR"; else rm -rf "$DIR"; fi
}
trap cleanup EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
LM5_IN=$(free_port); RSY_IN=$(free_port); LM5_SINK=$(free_port); RSY_SINK=$(free_port)
declare -A SINK=([lm5]=$LM5_SINK [rsyslog]=$RSY_SINK)

cat > rsyslog/rsyslog.conf <<EOF
global(workDirectory="$DIR/rsyslog/wd")
module(load="imptcp")
input(type="imptcp" address="127.0.0.1" port="$RSY_IN")
template(name="raw" type="string" string="%rawmsg%\n")
action(type="omfwd" target="127.0.0.1" port="$RSY_SINK" protocol="tcp" template="raw"
       queue.type="LinkedList" queue.filename="fwd" queue.spoolDirectory="$DIR/rsyslog/spool"
       queue.saveOnShutdown="on" action.resumeRetryCount="-1" action.resumeInterval="1")
EOF
# rsyslogd runs unprivileged: as nobody when this script runs as root.
AS_USER=()
if [ "$(id -u)" = 0 ]; then
    chown -R nobody:nogroup rsyslog
    AS_USER=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

collector() {  # <side>: a fresh sink of that side, in a new directory
    local s=$1 k
    k=$(( $(ls -d $s/c[0-9]* 2>/dev/null | wc -l) + 1 ))
    mkdir $s/c$k
    python3 $C listen --port ${SINK[$s]} --dir $s/c$k > $s/col$k.out 2>&1 &
    echo $! > $s/col.pid
    while ! grep -q listening $s/col$k.out; do sleep 0.05; done
}
wait_received() {  # <side> <bytes>: false once the sink got nothing for 10 s
    local got last=-1 idle=0
    while got=$(received $1); [ $got -lt $2 ]; do
        if [ "$got" = "$last" ]; then idle=$((idle + 1)); [ $idle -ge 200 ] && return 1; else idle=0; last=$got; fi
        sleep 0.05
    done
}
received() { stat -c %s $1/c*/conn-*.bin 2>/dev/null | awk '{s+=$1} END {print s+0}'; }
stable_recvq() {  # <port>: the sink's Recv-Q, the same three times 200 ms apart
    local prev="" same=0 cur
    while [ $same -lt 3 ]; do
        sleep 0.2
        cur=$(ss -tnH state established "( sport = :$1 )" | awk '{s+=$1} END {print s+0}')
        if [ "$cur" = "$prev" ]; then same=$((same + 1)); else same=1; prev=$cur; fi
    done
    echo "$prev"
}
queued() {  # <side>: the forwarder holds queue files (rsyslog: given up after 10 s, it may keep all in memory)
    local i
    for i in $(seq 1 200); do
        [ -n "$(ls $1/$([ $1 = lm5 ] && echo q || echo spool))" ] && return 0
        sleep 0.05
    done
    echo "$1: nothing queued on disk within 10 s of the restart pause" >> $1/notes.txt
}
side() {  # <side> <forwarder pid>: the kills, the end of the run, SIGTERM
    local s=$1 pid=$2 pct recvq file got last=-1 idle=0 stranded=0
    for pct in 30 60; do
        wait_received $s $((TOTAL * pct / 100)) || { echo "$s: stalled before $pct%" >> $s/notes.txt; break; }
        kill -USR1 "$(cat $s/col.pid)"
        recvq=$(stable_recvq ${SINK[$s]})
        # The current sink's own bytes: each sink's stream starts on a record boundary.
        file=$(stat -c %s $(ls -d $s/c[0-9]* | sort -V | tail -1)/conn-*.bin | awk '{s+=$1} END {print s+0}')
        echo "$file $recvq" >> $s/stranded.txt
        stranded=$((stranded + recvq))
        kill -9 "$(cat $s/col.pid)"
        sleep 2; queued $s
        collector $s
    done
    while :; do
        got=$(received $s)
        [ $((got + stranded)) -ge $TOTAL ] && break
        if [ "$got" = "$last" ]; then idle=$((idle + 1)); [ $idle -ge 50 ] && break; else idle=0; last=$got; fi
        sleep 0.2
    done
    stat -c '%n %s %.9Y' $s/c*/conn-*.bin > $s/before_term.txt
    kill -TERM $pid
    while kill -0 $pid 2>/dev/null; do sleep 0.1; done
    # What SIGTERM delivers: until the sink has been quiet for 2 s.
    last=-1; idle=0
    while [ $idle -lt 10 ]; do
        got=$(received $s)
        if [ "$got" = "$last" ]; then idle=$((idle + 1)); else idle=0; last=$got; fi
        sleep 0.2
    done
    kill "$(cat $s/col.pid)"
}

collector lm5; collector rsyslog
$F lm5/q q 1073741824 8 5242880 127.0.0.1:$LM5_SINK 5242880 tcp:$LM5_IN > lm5/f.out 2> lm5/f.err & FWD=$!
"${AS_USER[@]}" rsyslogd -n -f "$DIR/rsyslog/rsyslog.conf" -i "$DIR/rsyslog/rsyslog.pid" > rsyslog/r.out 2>&1 & RSY=$!
while ! grep -q "input port=" lm5/f.out; do sleep 0.05; done
while [ -z "$(ss -tlnH "( sport = :$RSY_IN )")" ]; do
    kill -0 $RSY 2>/dev/null || { echo "rsyslogd did not start:"; cat rsyslog/r.out; exit 1; }
    sleep 0.05
done
$LOAD $N $LM5_IN $RSY_IN > load.out 2> load.err & LOADER=$!
side lm5 $FWD & LM5_SIDE=$!
side rsyslog $RSY & RSY_SIDE=$!
wait $LM5_SIDE $RSY_SIDE
kill $LOADER 2>/dev/null; wait $LOADER 2>/dev/null; LOADER=
wait $FWD 2>/dev/null; wait $RSY 2>/dev/null; FWD=; RSY=
cat load.out load.err lm5/notes.txt rsyslog/notes.txt 2>/dev/null
echo "lm5_forward: $(tr '\n' ' ' < lm5/f.out)"
grep -v '^$' rsyslog/r.out | head -5

python3 - "$N" "$RECORD" <<'PY'
import collections, glob, re, struct, sys
n, record = int(sys.argv[1]), int(sys.argv[2])
seq = re.compile(rb"/path/(\d{12})/")
first = dict(l.split()[1:] for l in open('load.out') if l.startswith('first '))
print('%-8s %10s %10s %6s %10s %8s %8s %9s' % ('', 'entries/s', 'received', 'lost', 'duplicated', 'stranded',
                                              'late', 'in order'))
for side in ('lm5', 'rsyslog'):
    noted = {}
    last_at = 0.0
    for line in open(side + '/before_term.txt'):
        path, size, mtime = line.split()
        noted[path] = int(size)
        if int(size) > 0:  # a sink's file is made at its accept: an empty one received nothing
            last_at = max(last_at, float(mtime))
    numbers, late = [], []
    for k in range(1, 100):
        for path in sorted(glob.glob('%s/c%d/conn-*.bin' % (side, k))):
            data = open(path, 'rb').read()
            limit = noted.get(path, 0)
            at = 0
            while at < len(data):
                if side == 'lm5':
                    if len(data) - at < 4:
                        break
                    (length,) = struct.unpack_from('<i', data, at)
                    if length < 4 or at + length > len(data):
                        break
                    end = at + length
                else:
                    nl = data.find(b'\n', at)
                    if nl < 0:
                        break
                    end = nl + 1
                m = seq.search(data, at, end)
                if m:
                    (late if end > limit else numbers).append(int(m.group(1)))
                at = end
    everything = numbers + late
    counts = collections.Counter(everything)
    duplicated = sum(c - 1 for c in counts.values() if c > 1)
    missing = n - len(counts)
    # Records whose last byte lies in the noted Recv-Q after the killed sink's files. Exact for one
    # connection; rsyslogd may spread a sink's stream over several, then it is an estimate
    # (off by at most one record per connection).
    try:
        stranded = sum((f + q) // record - f // record
                       for f, q in (map(int, l.split()) for l in open(side + '/stranded.txt')))
    except FileNotFoundError:
        stranded = 0
    span = last_at - float(first.get(side, last_at))
    rate = len(set(numbers)) / span if span > 0 else 0.0
    print('%-8s %10.0f %10d %6d %10d %8d %8d %9s' % (side, rate, len(everything), missing - stranded, duplicated,
                                                    stranded, len(late), everything == sorted(everything)))
print('entries/s: distinct entries received before SIGTERM over first sent to last at the sink; '
      'late: arrived only after SIGTERM; lost: never received and not stranded')
PY
