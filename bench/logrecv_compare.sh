#!/bin/bash
# The request-log receiver side by side with rsyslog (by hand, never in CI), one after the other
# in one run: a Release qxd from the sample root with its qxlogger listener on loopback and the
# default writer (extended binary in logs/), then Debian's rsyslogd (imtcp on loopback, omfile).
# logrecv_load sends each the same N entries over one TCP connection; a side's time runs from the
# first byte sent to the last entry on disk (qxd: ".ndx" records; rsyslog: lines of its file),
# with the server's CPU (utime + stime of all its processes) and its loss.
#   logrecv_compare.sh <Release build dir with qxd and benchmarks> [entries, default 5000000]
# KEEP_RUN_DIR=1 keeps the temporary directory. REMOTE_ENTRY=1 sets qxd up as a collector is: the
# receiver's entries reach the writer through an "lm5_entry_remote" node.
set -u
BUILD=$(cd "$1" && pwd); N=${2:-5000000}
HERE=$(cd "$(dirname "$0")" && pwd)
QXD=$BUILD/qxd/qxd; LOAD=$BUILD/bench/logrecv_load
command -v rsyslogd > /dev/null || { echo "rsyslogd is not installed"; exit 2; }
[ -x "$QXD" ] && [ -x "$LOAD" ] || { echo "build qxd and logrecv_load in $BUILD first"; exit 2; }
DIR=$(mktemp -d); chmod 755 "$DIR"; cd "$DIR"
SERVER=
cleanup() {
    [ -n "$SERVER" ] && kill $SERVER 2>/dev/null && wait $SERVER 2>/dev/null
    if [ -n "${KEEP_RUN_DIR:-}" ]; then echo "run directory kept: $DIR"; else rm -rf "$DIR"; fi
}
trap cleanup EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
tree() {  # <pid>: it and its descendants
    echo "$1"
    for c in $(cat /proc/$1/task/*/children 2>/dev/null); do tree "$c"; done
}
cpu() {  # <pids...>: utime + stime in clock ticks
    local t=0 p
    for p in "$@"; do
        [ -r /proc/$p/stat ] && t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat)))
    done
    echo $t
}
# Polls the count (a command) until it reaches N or stays the same for 10 s; prints the count
# and the time it was last seen to grow.
settle() {
    local got last=-1 idle=0 at
    at=$(date +%s.%N)
    while got=$($1); [ "$got" -lt "$N" ]; do
        if [ "$got" = "$last" ]; then idle=$((idle + 1)); [ $idle -ge 200 ] && break
        else idle=0; last=$got; at=$(date +%s.%N); fi
        sleep 0.05
    done
    [ "$got" -ge "$N" ] && at=$(date +%s.%N)
    echo "$got $at"
}
TICK=$(getconf CLK_TCK)
report() {  # <side> <first> <count> <at> <cpu ticks> <extra>
    awk -v s=$1 -v f=$2 -v n=$3 -v a=$4 -v c=$5 -v t=$TICK -v N=$N -v x="$6" 'BEGIN {
        printf "%-8s %10.0f entries/s  %9d on disk  loss %d  server CPU %.2f s  %s\n", s, n / (a - f), n, N - n, c / t, x }'
}

# qxd: the sample root with the qxlogger listener and the default writer, no SNMP agent.
mkdir -p qxd
cp -r "$HERE/../runtime/." qxd/
chmod -R a+rwX qxd
P=$(free_port); A=$(free_port)
grep -v -E '^(request_protocol|snmp_agent)' "$HERE/../runtime/etc/qxd.conf" > qxd/etc/qxd.conf
printf 'request_protocol 127.0.0.1:qxlogger:%s 127.0.0.1:remoteadmin:%s\nremoteadmin_allow 127.0.0.1\n' $P $A \
    >> qxd/etc/qxd.conf
[ -n "${REMOTE_ENTRY:-}" ] && printf '%s\n' "lm5_entry entry" "lm5_entry_remote remote" "lm5_diskwriter disk" \
    "logger_logmod5_connect entry disk" "logger_logmod5_connect remote disk" >> qxd/etc/qxd.conf
(cd qxd/bin && HOSTNAME=qxbench exec "$QXD" -n > ../qxd.stdout 2> ../qxd.stderr) & SERVER=$!
for _ in $(seq 600); do grep -q "QXP accepting qxlogger connections on port $P" qxd/logs/qxd_message.log 2>/dev/null && break; sleep 0.05; done
grep -q "QXP accepting qxlogger" qxd/logs/qxd_message.log || { echo "qxd did not start"; cat qxd/logs/*.log qxd/qxd.stderr; exit 1; }
ndx() { stat -c %s qxd/logs/qxlogger_requests_ext_disk_*.ndx 2>/dev/null | awk '{s += $1} END {print int(s / 4)}'; }
PIDS=$(tree $SERVER); C0=$(cpu $PIDS)
"$LOAD" $N qxd $P > qxd/load.out
read -r GOT AT <<< "$(settle ndx)"
C1=$(cpu $(tree $SERVER))
FIRST=$(awk '/^first/ {print $2}' qxd/load.out)
kill $SERVER; wait $SERVER 2>/dev/null; SERVER=
QXD_LINE=$(report qxd "$FIRST" "$GOT" "$AT" $((C1 - C0)) "")

# rsyslogd: imtcp on loopback into one file, unprivileged when run as root.
mkdir -p rsyslog/wd
R=$(free_port)
cat > rsyslog/rsyslog.conf <<EOF
global(workDirectory="$DIR/rsyslog/wd")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$R")
template(name="t" type="string" string="%timegenerated% %hostname% %syslogtag%%msg%\n")
*.* action(type="omfile" file="$DIR/rsyslog/out.txt" template="t")
EOF
AS_USER=()
if [ "$(id -u)" = 0 ]; then
    chown -R nobody:nogroup rsyslog
    AS_USER=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${AS_USER[@]}" rsyslogd -n -f "$DIR/rsyslog/rsyslog.conf" -i "$DIR/rsyslog/rsyslog.pid" > rsyslog/r.out 2>&1 & SERVER=$!
while [ -z "$(ss -tlnH "( sport = :$R )")" ]; do
    kill -0 $SERVER 2>/dev/null || { echo "rsyslogd did not start:"; cat rsyslog/r.out; exit 1; }
    sleep 0.05
done
lines() { [ -f rsyslog/out.txt ] && wc -l < rsyslog/out.txt || echo 0; }
C0=$(cpu $(tree $SERVER))
"$LOAD" $N rsyslog $R > rsyslog/load.out
read -r GOT AT <<< "$(settle lines)"
C1=$(cpu $(tree $SERVER))
FIRST=$(awk '/^first/ {print $2}' rsyslog/load.out)
kill $SERVER; wait $SERVER 2>/dev/null; SERVER=
RSY_LINE=$(report rsyslog "$FIRST" "$GOT" "$AT" $((C1 - C0)) "")

echo "$N entries, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$QXD_LINE"
echo "$RSY_LINE"
