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
