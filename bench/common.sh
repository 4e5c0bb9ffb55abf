# Helpers the bench scripts share; sourced, never run.

# A TCP port nothing on this machine listens on.
free_port() {
    local port
    for _ in $(seq 200); do
        port=$((20000 + RANDOM % 20000))
        if ! ss -Htln "sport = :$port" | grep -q .; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

wait_for() {  # file text seconds
    for _ in $(seq $(($3 * 10))); do
        grep -qF "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Stops a process this script started: TERM, up to ten seconds to go, then KILL; reaps it.
stop_pid() {  # pid (empty or already gone: nothing to do)
    [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 0
    kill -TERM "$1" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 0
}

# The process and all its descendants.
process_tree() {
    local pid=$1 child
    echo "$pid"
    for child in $(pgrep -P "$pid"); do
        process_tree "$child"
    done
}

# Runs this script again in namespaces of its own (the unshare options, as one word) and goes on
# there, with lo up; the marker keeps the second run from unsharing again.
in_own_namespaces() {  # "unshare options" script-arguments...
    if [ -z "${QX_BENCH_NETNS:-}" ]; then
        local options=$1
        shift
        # shellcheck disable=SC2086  # the options are words
        QX_BENCH_NETNS=1 exec unshare $options -- "$0" "$@"
    fi
    ip link set lo up
}

# Sets qxd to the daemon of the Release build directory $build; exits when it is not built.
need_release_qxd() {
    qxd="$build/qxd/qxd"
    [ -x "$qxd" ] || { echo "missing $qxd (build with -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }
}

# Starts $qxd on the runtime root $1 in the background, its pid into the variable named $4, and
# waits up to $3 seconds for the message log to say $2; on a time-out it shows the logs and
# fails (the caller's trap stops the daemon by that pid).
launch_qxd() {  # root ready-text seconds pid-variable
    (cd "$1/bin" && HOSTNAME=qxbench exec "$qxd" -n >"$1/qxd.stdout" 2>"$1/qxd.stderr") &
    printf -v "$4" '%s' "$!"
    if ! wait_for "$1/logs/qxd_message.log" "$2" "$3"; then
        echo "qxd did not start:" >&2
        cat "$1"/logs/*.log "$1/qxd.stderr" >&2
        return 1
    fi
}

# Fixture F's tables (address hosts denied, the http, ssl and dns protocol rows, or the JSON rows
# of "protocols_enabled" given as $2) served by the fake administration server from
# $1/admin.json: admin_pid and admin_port are set.
start_fixture_admin() {  # work-directory [protocol-rows]
    local protocols=${2:-'[["http", "tcp"], ["ssl.misc", "tcp"], ["dns.misc", "udp"]]'}
    rm -f "$1/admin.port"  # a server started before left its port here
    cat >"$1/admin.json" <<JSON
{"apis": {
 "groups": {"rows": [["g1", "1", null, "1", null, null, "8", null, null, null, null, null, null, null, null, null]]},
 "grouppolicy": {"rows": [["10", "p1", null, null, null, "244", "2", "1", null, "0"]]},
 "timesegment": {"rows": [["00:00:00", "0", "1", "10", "100"]]},
 "denypages": {"rows": [["1", "dp1", "denypage", "http://deny.test/block", "1", "0", "1"]]},
 "dprules": {"rows": [["1", "r1", "1", "1", "default", null]]},
 "protocols_enabled": {"rows": $protocols},
 "requestallowip": {"rows": [["127.0.0.1"]]}
}}
JSON
    python3 "$here/tests/fixtures/fake_admin_server.py" --port-file "$1/admin.port" --requests "$1/admin.requests" \
        --script "$1/admin.json" >"$1/admin.out" 2>&1 &
    admin_pid=$!
    for _ in $(seq 100); do [ -s "$1/admin.port" ] && break; sleep 0.1; done
    [ -s "$1/admin.port" ] || return 1
    admin_port=$(cat "$1/admin.port")
}

# The tables come from the administration server, not the sample root's caches.
fixture_tables_only() {  # root
    for api in groups grouppolicy timesegment denypages dprules protocols_enabled; do
        rm -f "$1/var/lib/qxd/config/$api.cache"
    done
}

# The bench category list in $1: domain i is blk<i>.test (100,000), URL i is
# url<i>.test/dir<i>/page<i>.html (20,000), made the same way on every run.
bench_category_lists() {  # dir
    awk 'BEGIN { for (i = 0; i < 100000; i++) printf "blk%06d.test\n", i }' >"$1/domains"
    awk 'BEGIN { for (i = 0; i < 20000; i++) printf "url%05d.test/dir%d/page%d.html\n", i, i, i }' >"$1/urls"
}

# A copy of the sample root in $1 whose category URL list holds the lists of $2 (category 244,
# which the sample policy denies), answering squid25 on 127.0.0.1:$3; lines of $4 go on the
# configuration's end.
bench_squid_root() {  # root lists-dir port extra-config
    local root=$1
    mkdir -p "$root"
    cp -r "$here/runtime/." "$root/"
    mkdir -p "$root/bin"
    # Typed URL entries without a scheme, for any scheme and port: a domain covers the hosts below
    # it; an untyped item would be a keyword, found anywhere in a URL.
    awk '{ print $0 " U C 244" }' "$2/domains" "$2/urls" >"$root/var/lib/lists/categoryurllist.dat"
    # The daemon drops to its own user: it must reach and write its root.
    chmod 755 "$(dirname "$root")"
    chmod -R a+rwX "$root"
    grep -v -E '^(request_protocol|snmp_agent)' "$here/runtime/etc/qxd.conf" >"$root/etc/qxd.conf"
    {
        echo "request_protocol 127.0.0.1:squid25:$3"
        [ -z "$4" ] || printf '%s\n' "$4"
    } >>"$root/etc/qxd.conf"
}
