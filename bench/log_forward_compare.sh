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
#   log_forward_compare.sh --daemon [--kill-daemon] <Release build dir with qxd and benchmarks> [entries]
# --daemon puts the real daemon in lm5_forward's place: its qxlogger listener feeds lm5_entry_remote
# r -> disk queue dq -> TCP client fwd (the sample root, an SNMP agent on loopback); the worker's
# per-thread CPU is noted before its SIGTERM (lm5/cpu.txt, with gdb's thread list in lm5/gdb.txt).
# --kill-daemon instead keeps the daemon's sink down from the start; once the daemon counted every
# frame (E.1.1.2.48) and its logger queue is empty (.71.5), watchdog and worker get SIGKILL, the
# daemon starts again on the same queue, and then the sink; the rsyslog side runs as always.
# KEEP_RUN_DIR=1 keeps the temporary directory (sink files, logs) for a look afterwards.
# QUEUE_BYTES sets the forwarder's max_disk_size (default 1073741824). Each sink outage queues
# 2-3 GB at the load's full speed: a full queue holds the input back (nothing is lost) and the
# replay then shares the forwarder with the input, so runs of 10M entries and more are compared
# with QUEUE_BYTES=4294967296 (rsyslogd's disk-assisted queue has no limit here).
# QUEUE_TMPFS=<size> (the disk-full run, as root inside `unshare -m --propagation private`) puts
# the daemon's queue directory on a tmpfs of that size; entries the daemon refused downstream are
# then summed from its error log ("refused" below).
set -u
DAEMON=; KILL_DAEMON=
[ "${1:-}" = --daemon ] && { DAEMON=1; shift; }
[ -n "$DAEMON" ] && [ "${1:-}" = --kill-daemon ] && { KILL_DAEMON=1; shift; }
BUILD=$(cd "$1" && pwd); N=${2:-2000000}
HERE=$(cd "$(dirname "$0")" && pwd)
F=$BUILD/tests/harness/lm5_forward; LOAD=$BUILD/bench/log_forward_load
[ -n "$DAEMON" ] && F=$BUILD/qxd/qxd
C=$HERE/../tests/fixtures/v2_collector.py
RECORD=320; TOTAL=$((N * RECORD)); QUEUE_BYTES=${QUEUE_BYTES:-1073741824}
command -v rsyslogd > /dev/null || { echo "rsyslogd is not installed"; exit 2; }
[ -x "$F" ] && [ -x "$LOAD" ] || { echo "build lm5_forward and log_forward_load in $BUILD first"; exit 2; }
[ "$N" -ge 2000000 ] || echo "note: fewer than 2M entries, figures not comparable"
DIR=$(mktemp -d); chmod 755 "$DIR"; cd "$DIR"
mkdir -p lm5/q rsyslog/wd rsyslog/spool
if [ -n "${QUEUE_TMPFS:-}" ]; then
    [ -n "$DAEMON" ] && mount -t tmpfs -o size="$QUEUE_TMPFS",mode=0777 qxqueue lm5/q || { echo "QUEUE_TMPFS needs --daemon and root in a private mount namespace"; exit 2; }
fi
FWD=; RSY=; LOADER=
cleanup() {
    kill $FWD $RSY $LOADER 2>/dev/null
    [ -n "$DAEMON" ] && [ -f qxd/var/run/qxd.pid ] && kill "$(cat qxd/var/run/qxd.pid)" 2>/dev/null && sleep 6
    for p in lm5/col.pid rsyslog/col.pid; do [ -f $p ] && kill "$(cat $p)" 2>/dev/null; done
    wait 2>/dev/null
    [ -n "${QUEUE_TMPFS:-}" ] && umount lm5/q 2>/dev/null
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
    if [ -n "$KILL_DAEMON" ] && [ $s = lm5 ]; then
        pid=$(daemon_kill_restart)
        collector $s
    fi
    for pct in 30 60; do
        [ -n "$KILL_DAEMON" ] && [ $s = lm5 ] && break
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
    [ -n "$DAEMON" ] && [ $s = lm5 ] && daemon_cpu before_term "$pid" && \
        gdb -p "$(worker_of $pid)" -batch -ex 'thread apply all bt 4' > lm5/gdb.txt 2>&1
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

# The daemon side (--daemon): the sample root, the forwarding graph on the remote entry node.
SNMP_PORT=; A_PORT=
if [ -n "$DAEMON" ]; then
    SNMP_PORT=$(python3 -c 'import socket;s=socket.socket(type=socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
    A_PORT=$(free_port)
    mkdir -p qxd snmp; cp -r "$HERE/../runtime/." qxd/; mkdir -p qxd/var/run
    printf 'agentaddress udp:127.0.0.1:%s\nrocommunity public 127.0.0.1\n' $SNMP_PORT > snmp/qxd-snmp.conf
    grep -v -E '^request_protocol' "$HERE/../runtime/etc/qxd.conf" > qxd/etc/qxd.conf
    cat >> qxd/etc/qxd.conf <<EOF
request_protocol 127.0.0.1:qxlogger:$LM5_IN 127.0.0.1:remoteadmin:$A_PORT
remoteadmin_allow 127.0.0.1
lm5_entry entry
lm5_diskwriter disk
lm5_entry_remote r
lm5_disk_queue dq
dq->file_path $DIR/lm5/q
dq->file_prefix q
dq->max_disk_size $QUEUE_BYTES
dq->num_files 8
dq->disk_write_buffer 5242880
lm5_tcpclient fwd
fwd->remote_logger_host 127.0.0.1
fwd->remote_logger_port $LM5_SINK
fwd->send_buffer_len 5242880
logger_logmod5_connect entry disk
logger_logmod5_connect r dq
logger_logmod5_connect dq fwd
EOF
    chmod -R a+rwX qxd snmp lm5
fi
snmp_value() {  # <oid>: the daemon's value, or -1
    snmpget -m '' -On -Oqv -v2c -c public -t 1 -r 1 127.0.0.1:$SNMP_PORT "$1" 2>/dev/null | awk '$NF ~ /^[0-9]+$/ {print $NF; f=1} END {if (!f) print -1}'
}
daemon_start() {  # prints the watchdog's pid once the qxlogger listener accepts
    local n; n=$(cat qxd/logs/qxd_message.log 2>/dev/null | grep -c "QXP accepting qxlogger")
    rm -f qxd/var/run/qxd.pid
    (cd qxd/bin && HOSTNAME=qxbench SNMPCONFPATH=$DIR/snmp SNMP_PERSISTENT_DIR=$DIR/snmp "$F" -u nobody > ../qxd.stdout 2> ../qxd.stderr)
    for _ in $(seq 600); do
        [ "$(cat qxd/logs/qxd_message.log 2>/dev/null | grep -c "QXP accepting qxlogger")" -gt "$n" ] && break; sleep 0.05
    done
    cat qxd/var/run/qxd.pid
}
worker_of() { cat /proc/$1/task/*/children 2>/dev/null | awk '{print $1}'; }
daemon_cpu() {  # <label> <watchdog pid>: CPU ticks of the worker and of its busiest threads, noted
    local w t all=0 c
    w=$(worker_of $2)
    for t in /proc/$w/task/*; do
        c=$(awk '{print $14 + $15}' $t/stat 2>/dev/null || echo 0); all=$((all + c))
        echo "${t##*/} $c" >> lm5/threads_$1.txt
    done
    echo "$1: worker $w ticks=$all (of $(getconf CLK_TCK)/s), busiest threads (tid ticks): $(sort -k2 -n -r lm5/threads_$1.txt | head -6 | tr '\n' ' ')" >> lm5/cpu.txt
}
daemon_kill_restart() {  # with the sink down: every frame counted and queued, then SIGKILL both, start
    local wd w q prev="" same=0
    while [ "$(snmp_value .1.3.6.1.4.1.47113.1.1.2.48)" -lt "$N" ] || [ "$(snmp_value .1.3.6.1.4.1.47113.1.1.2.71.5)" != 0 ]; do sleep 0.2; done
    # The queue's write buffer reaches its file at the next flush: its size the same for 2 s.
    while [ $same -lt 10 ]; do
        sleep 0.2; q=$(du -sb lm5/q | cut -f1)
        if [ "$q" = "$prev" ]; then same=$((same + 1)); else same=1; prev=$q; fi
    done
    wd=$(cat qxd/var/run/qxd.pid); w=$(worker_of $wd)
    daemon_cpu before_kill "$wd"
    echo "killed watchdog $wd and worker $w with frames $(snmp_value .1.3.6.1.4.1.47113.1.1.2.48), queue $prev bytes" >> lm5/notes.txt
    kill -9 $wd $w
    while kill -0 $wd 2>/dev/null || kill -0 $w 2>/dev/null; do sleep 0.05; done
    daemon_start
}

[ -z "$KILL_DAEMON" ] && collector lm5
collector rsyslog
if [ -n "$DAEMON" ]; then
    FWD=$(daemon_start)
    grep -q "QXP accepting qxlogger connections on port $LM5_IN" qxd/logs/qxd_message.log || { echo "qxd did not start"; cat qxd/logs/*.log qxd/qxd.stderr; exit 1; }
    echo "input port=$LM5_IN" > lm5/f.out
else
    $F lm5/q q $QUEUE_BYTES 8 5242880 127.0.0.1:$LM5_SINK 5242880 tcp:$LM5_IN > lm5/f.out 2> lm5/f.err & FWD=$!
fi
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
cat load.out load.err lm5/notes.txt rsyslog/notes.txt lm5/cpu.txt 2>/dev/null
if [ -n "$DAEMON" ]; then
    grep -h -e "No space left" qxd/logs/qxd_error.log | head -3
    echo "refused downstream: $(sed -n 's/.* batches with \([0-9]*\) entries refused downstream.*/\1/p' qxd/logs/qxd_error.log | awk '{s+=$1} END {print s+0}') entries"
fi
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
