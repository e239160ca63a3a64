#!/usr/bin/env bash
# A local cluster to try cluster mode by hand: six nodes on loopback, three masters that
# share the 16384 slots and (when this build has replication) three slaves, one per master.
#
#   scripts/cluster.sh start [build]   start the nodes, join them, assign slots, wait for ok
#   scripts/cluster.sh stop            stop the nodes this script started (by their pids)
#   scripts/cluster.sh clean           stop, then remove the nodes' directories
#
# Nodes listen on CLUSTER_PORT .. CLUSTER_PORT+5 (default 30001..30006), with their cluster bus
# ports 10000 above, and keep their nodes file, log and pid file under CLUSTER_DIR (default
# /tmp/kelvo-cluster). CLUSTER_TIMEOUT sets cluster-node-timeout (default 5 seconds).
set -euo pipefail
cmd=${1:-}
build=${2:-build}
base=${CLUSTER_PORT:-30001}
dir=${CLUSTER_DIR:-/tmp/kelvo-cluster}
timeout=${CLUSTER_TIMEOUT:-5}
server=$build/kelvo-server
cli=$build/kelvo-cli
ports=()
for i in 0 1 2 3 4 5; do ports+=($((base + i))); done

stop() {
    for p in "${ports[@]}"; do
        pidfile=$dir/$p/kelvo.pid
        [ -f "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        kill "$pid" 2>/dev/null && echo "stopped node $p (pid $pid)"
        rm -f "$pidfile"
    done
}

waitfor() { # port text: polls the command's output for text, 20 s at most
    local port=$1 text=$2 args=("${@:3}")
    for _ in $(seq 200); do
        "$cli" -p "$port" "${args[@]}" 2>/dev/null | grep -q -- "$text" && return 0
        sleep 0.1
    done
    echo "node $port: no '$text' in time" >&2
    return 1
}

case $cmd in
start)
    [ -x "$server" ] && [ -x "$cli" ] || { echo "build first: $server and $cli" >&2; exit 1; }
    for p in "${ports[@]}"; do
        mkdir -p "$dir/$p"
        "$server" --port "$p" --bind 127.0.0.1 --dir "$dir/$p" --daemonize yes \
            --pidfile "$dir/$p/kelvo.pid" --logfile "$dir/$p/kelvo.log" \
            --cluster-enabled yes --cluster-node-timeout "$timeout"
    done
    for p in "${ports[@]}"; do waitfor "$p" PONG PING; done
    for p in "${ports[@]:1}"; do "$cli" -p "${ports[0]}" CLUSTER MEET 127.0.0.1 "$p" >/dev/null; done
    for i in 0 1 2; do
        first=$((16384 * i / 3)); last=$((16384 * (i + 1) / 3 - 1))
        "$cli" -p "${ports[$i]}" CLUSTER ADDSLOTS $(seq "$first" "$last") >/dev/null
    done
    for p in "${ports[@]}"; do waitfor "$p" "cluster_known_nodes:6" CLUSTER INFO; done
    slaves=0
    for i in 0 1 2; do
        master=$("$cli" -p "${ports[$i]}" CLUSTER NODES | grep myself | cut -d' ' -f1)
        reply=$("$cli" -p "${ports[$((i + 3))]}" CLUSTER REPLICATE "$master")
        if [ "$reply" = OK ]; then slaves=$((slaves + 1)); else
            echo "node ${ports[$((i + 3))]} stays a master: $reply"; fi
    done
    for p in "${ports[@]}"; do waitfor "$p" "cluster_state:ok" CLUSTER INFO; done
    # Roles spread with the next PING/PONG exchanges.
    for _ in $(seq 200); do
        [ "$("$cli" -p "${ports[0]}" CLUSTER NODES | grep -c ' slave ')" -ge "$slaves" ] && break
        sleep 0.1
    done
    echo "cluster ok: masters ${ports[*]:0:3}, others ${ports[*]:3}; try: $cli -p ${ports[0]} CLUSTER NODES"
    ;;
stop) stop ;;
clean) stop; rm -rf "$dir" ;;
*) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 1 ;;
esac
