#!/bin/bash
# Forwarding reliability runs of lm5_forward with v2_collector.py (outside CI): 200k numbered
# entries each, own temporary directory, free ports, unprivileged but for r3 (a private tmpfs:
# run it as root or under `unshare -Urm`).
#   lm5_forward_runs.sh <build dir> r1|r2|r2b|r3|r4
# r1  collector stopped, its Recv-Q noted once stable, killed and restarted, at 30% and 60%
# r2  forwarder killed with -9 while its whole backlog waits on disk, restarted, collector started
# r2b forwarder killed with -9 during replay (missing and repeated numbers reported, not an aim)
# r3  the queue on a full 1 MiB tmpfs, collector down at first
# r4  forwarder ended with SIGTERM during replay, restarted
set -u
BUILD=$(cd "$1" && pwd); RUN=$2
HERE=$(cd "$(dirname "$0")" && pwd)
F=$BUILD/tests/harness/lm5_forward; C=$HERE/../fixtures/v2_collector.py
N=200000; TOTAL=$((N * 320))
DIR=$(mktemp -d); cd "$DIR"; mkdir q
trap 'kill $FWD $COL 2>/dev/null; umount q 2>/dev/null; rm -rf "$DIR"' EXIT
FWD=; COL=; CRUN=0
PORT=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
WBUF=5242880
forward() { $F q q 1073741824 8 $WBUF 127.0.0.1:$PORT 5242880 gen:$1 >> f.out 2>> f.err & FWD=$!; }
collector() {
    CRUN=$((CRUN + 1)); mkdir c$CRUN
    python3 $C listen --port $PORT --dir c$CRUN > col$CRUN.out 2>&1 & COL=$!
    while ! grep -q listening col$CRUN.out; do sleep 0.05; done
}
received() { cat c*/conn-*.bin 2>/dev/null | wc -c; }
input_done() { while ! grep -q "input done" f.out; do sleep 0.1; done; }
queued() { [ -n "$(ls q)" ]; }
drained() { for i in $(seq 1 1500); do grep -q "input done" f.out && ! queued && return; sleep 0.2; done; }
replaying_at() { while [ $(received) -lt $1 ]; do sleep 0.01; done; }
stable_recvq() {
    local prev="" same=0 cur
    while [ $same -lt 3 ]; do
        sleep 0.2
        cur=$(ss -tnH state established "( sport = :$PORT )" | awk '{s+=$1} END {print s+0}')
        if [ "$cur" = "$prev" ]; then same=$((same + 1)); else same=1; prev=$cur; fi
    done
    echo "$prev"
}
case $RUN in
r1)
    collector; forward $N
    for pct in 30 60; do
        replaying_at $((TOTAL * pct / 100))
        kill -USR1 $COL
        recvq=$(stable_recvq)
        file=$(cat c$CRUN/conn-*.bin | wc -c)
        echo "collector $CRUN: file $file bytes, Recv-Q $recvq bytes"
        echo "$file $recvq" >> stranded.txt
        kill -9 $COL; wait $COL 2>/dev/null
        sleep 2; while ! queued; do sleep 0.05; done
        collector
    done
    drained ;;
r2|r2b)
    forward $N; input_done; kill -9 $FWD; wait $FWD 2>/dev/null
    forward 0; collector
    if [ $RUN = r2b ]; then
        replaying_at $((TOTAL * 30 / 100)); kill -9 $FWD; wait $FWD 2>/dev/null; forward 0
    fi
    for i in $(seq 1 1500); do queued || break; sleep 0.2; done; sleep 1 ;;
r3)
    mount -t tmpfs -o size=1m,mode=0700 tmpfs q || { echo "r3 needs a private mount namespace"; exit 2; }
    WBUF=65536; forward $N
    while ! grep -q "No space left" f.err; do sleep 0.05; done
    sleep 1; collector; drained ;;
r4)
    forward $N; input_done; collector
    replaying_at $((TOTAL * 30 / 100)); kill -TERM $FWD; wait $FWD
    forward 0; drained ;;
esac
kill -TERM $FWD; wait $FWD; kill $COL; wait $COL 2>/dev/null
cat f.out; grep "error flush" f.err
for r in $(seq 1 $CRUN); do python3 $C decode c$r/conn-*.bin; done > seq.txt 2> decode.err
cat decode.err
python3 - "$N" <<'PY'
import collections, sys
n = int(sys.argv[1])
s = [int(x) for x in open('seq.txt')]
counts = collections.Counter(s)
missing = sorted(set(range(n)) - set(s))
ranges = []
for m in missing:
    if ranges and ranges[-1][1] == m - 1:
        ranges[-1][1] = m
    else:
        ranges.append([m, m])
print('received %d, repeated %d, missing %d %s, in order %s' % (
    len(s), sum(1 for v in counts.values() if v > 1), len(missing), ranges, s == sorted(s)))
try:
    # Stranded: records of 320 bytes whose last byte lies in the Recv-Q after the file.
    stranded = [(f + q) // 320 - f // 320 for f, q in (map(int, l.split()) for l in open('stranded.txt'))]
    print('stranded expected %s, missing ranges %s' % (stranded, [b - a + 1 for a, b in ranges]))
except FileNotFoundError:
    pass
PY
echo "queue files left: $(ls q | wc -l)"
