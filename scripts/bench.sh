#!/usr/bin/env bash
# `make bench`: the load table, the memory figure and the micro-benchmarks, in one run.
#
# Starts the no-work reference server (kelvo-noop-server) and, when it is built, a fresh
# kelvo-server without persistence, each on its own free loopback port, and runs the fixed
# workload against both with kelvo-benchmark: 50 connections, 3-byte values, random keys
# from 100000, at pipeline 1 and 16. Reference and kelvo alternate, run by run, and each
# figure is the best of BENCH_ROUNDS runs, so a burst of load from elsewhere on the machine
# neither hits one side alone nor decides the ratio; the table gives kelvo's throughput as a
# ratio of the reference's. Absolute figures swing between runs on shared machines: compare
# ratios.
#
# Environment: BENCH_REQUESTS (per run at pipeline 1, default 100000),
# BENCH_REQUESTS_PIPELINED (at pipeline 16, default 800000), BENCH_ROUNDS (default 3),
# BENCH_SKIP_MICRO=1 skips the micro-benchmarks, BENCH_SKIP_REPL=1 the replication rows.
# Every process started here is stopped by its pid on exit.
set -euo pipefail
build=${1:-build}
requests=${BENCH_REQUESTS:-100000}
requests_p16=${BENCH_REQUESTS_PIPELINED:-800000}
rounds=${BENCH_ROUNDS:-3}
tests="PING_INLINE,PING_MBULK,SET,GET,INCR,LPUSH,LPOP,SADD,HSET,ZADD,LRANGE_100,MSET,MULTI_SET_EXEC,EVAL,EVALSHA"
clients=50
keyspace=100000

tmp=$(mktemp -d /tmp/kelvo-bench-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# A loopback port nothing answers on at the moment.
free_port() {
    local p
    for _ in $(seq 1 100); do
        p=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    echo "no free port found" >&2
    return 1
}

# Polls cmd until it succeeds, for at most $1 tenths of a second.
wait_for() {
    local tenths=$1
    shift
    for _ in $(seq 1 "$tenths"); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

have_line() { grep -q "$2" "$1"; }

bench=$build/kelvo-benchmark
cli=$build/kelvo-cli
if [ ! -x "$bench" ] || [ ! -x "$build/kelvo-noop-server" ]; then
    echo "kelvo-benchmark or kelvo-noop-server is not built in $build" >&2
    exit 1
fi

"$build/kelvo-noop-server" --port 0 >"$tmp/noop.out" 2>&1 &
pids+=($!)
wait_for 100 have_line "$tmp/noop.out" "ready on port" || { cat "$tmp/noop.out" >&2; exit 1; }
ref_port=$(awk '/ready on port/ {print $4}' "$tmp/noop.out")

# Starts a fresh kelvo-server without persistence in its own directory under $tmp; sets
# kelvo_port and kelvo_pid (kelvo_port stays empty when it does not answer).
start_kelvo() {
    local dir=$tmp/$1
    kelvo_port=$(free_port)
    mkdir -p "$dir"
    cat >"$dir/kelvo.conf" <<EOF
port $kelvo_port
bind 127.0.0.1
dir $dir
save ""
appendonly no
EOF
    "$build/kelvo-server" "$dir/kelvo.conf" >"$dir/server.log" 2>&1 &
    kelvo_pid=$!
    pids+=("$kelvo_pid")
    if ! wait_for 100 "$cli" -p "$kelvo_port" ping; then
        echo "kelvo-server did not answer PING; its log:" >&2
        cat "$dir/server.log" >&2
        kelvo_port=
    fi
}

# Starts memcached with one worker thread on a free port; sets mc_port and mc_pid.
start_memcached() {
    mc_port=$(free_port)
    memcached -t 1 -U 0 -l 127.0.0.1 -p "$mc_port" -m 4096 -u "$(id -un)" &
    mc_pid=$!
    pids+=("$mc_pid")
    if ! wait_for 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$mc_port"; then
        echo "memcached did not start" >&2
        mc_port=
    fi
}

# Stops one process started here, by its pid.
stop_pid() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

kelvo_port=
kelvo_pid=
[ -x "$build/kelvo-server" ] && start_kelvo kelvo

# One CSV row (without the header) of one test against one port.
run_one() {
    local port=$1 test=$2 pipeline=$3 n=$4
    "$bench" -p "$port" -c "$clients" -n "$n" -P "$pipeline" -d 3 -r "$keyspace" -t "$test" \
        --csv | tail -n +2
}

field() { echo "$1" | awk -F'"' -v f="$2" '{print $(2 * f)}'; }

# Of two CSV rows (the first may be empty), the one with the higher throughput.
best() {
    if [ -z "$1" ]; then
        echo "$2"
    elif awk -v a="$(field "$1" 2)" -v b="$(field "$2" 2)" 'BEGIN {exit !(b > a)}'; then
        echo "$2"
    else
        echo "$1"
    fi
}

echo "== load: $clients connections, 3-byte values, random keys from $keyspace;" \
    "best of $rounds runs of $requests requests at pipeline 1, $requests_p16 at pipeline 16"
[ -n "$kelvo_port" ] || echo "   (kelvo-server not built or not answering: reference only)"
printf "%-14s %3s %12s %12s %6s  %s\n" test P "reference/s" "kelvo/s" ratio \
    "kelvo p50/p99/p99.9/max usec (reference)"
declare -A ref_best
for pipeline in 1 16; do
    n=$requests
    [ "$pipeline" = 1 ] || n=$requests_p16
    for test in ${tests//,/ }; do
        ref= row= failed=0
        for _ in $(seq 1 "$rounds"); do
            ref=$(best "$ref" "$(run_one "$ref_port" "$test" "$pipeline" "$n")")
            if [ -n "$kelvo_port" ]; then
                if r=$(run_one "$kelvo_port" "$test" "$pipeline" "$n"); then
                    row=$(best "$row" "$r")
                else
                    failed=1
                fi
            fi
        done
        ref_rps=$(field "$ref" 2)
        ref_best["$test/$pipeline"]=$ref_rps
        ref_lat="$(field "$ref" 3)/$(field "$ref" 4)/$(field "$ref" 5)/$(field "$ref" 6)"
        if [ -z "$kelvo_port" ]; then
            rps=- ratio=- lat=-
        elif [ "$failed" = 1 ] || [ -z "$row" ]; then
            rps=failed ratio=- lat=-
        else
            rps=$(printf "%.0f" "$(field "$row" 2)")
            ratio=$(awk -v a="$(field "$row" 2)" -v b="$ref_rps" 'BEGIN {printf "%.2f", a / b}')
            lat="$(field "$row" 3)/$(field "$row" 4)/$(field "$row" 5)/$(field "$row" 6)"
            errs=$(field "$row" 9)
            [ "$errs" = 0 ] || lat="$lat ($errs error replies)"
        fi
        printf "%-14s %3s %12.0f %12s %6s  %s (%s)\n" "$test" "$pipeline" "$ref_rps" "$rps" \
            "$ratio" "$lat" "$ref_lat"
    done
done

# memcached with one worker thread as a second reference, when it is installed: SET and GET
# through the same load generator in memcached's protocol.
mc_port=
mc_pid=
if command -v memcached >/dev/null 2>&1; then
    start_memcached
fi
if [ -n "$mc_port" ]; then
    echo
    echo "== memcached, one worker thread, the same load"
    printf "%-12s %3s %12s %12s %6s\n" test P "reference/s" "memcached/s" ratio
    for pipeline in 1 16; do
        n=$requests
        [ "$pipeline" = 1 ] || n=$requests_p16
        for test in SET GET; do
            row=
            for _ in $(seq 1 "$rounds"); do
                r=$("$bench" --memcached -p "$mc_port" -c "$clients" -n "$n" -P "$pipeline" -d 3 \
                    -r "$keyspace" -t "$test" --csv | tail -n +2) && row=$(best "$row" "$r")
            done
            ref_rps=${ref_best["$test/$pipeline"]}
            if [ -n "$row" ]; then
                printf "%-12s %3s %12.0f %12.0f %6s\n" "$test" "$pipeline" "$ref_rps" \
                    "$(field "$row" 2)" \
                    "$(awk -v a="$(field "$row" 2)" -v b="$ref_rps" 'BEGIN {printf "%.2f", a / b}')"
            else
                printf "%-12s %3s %12.0f %12s %6s\n" "$test" "$pipeline" "$ref_rps" failed -
            fi
        done
    done
fi

# Memory: used_memory and RSS growth per key after 1,000,000 small string keys key:N with
# values value:N, loaded by DEBUG POPULATE or, failing that, by pipelined SETs. Each server is
# a fresh process: memory a loaded one freed but keeps resident would hide part of the growth.
keys=1000000
if [ -n "$kelvo_pid" ]; then
    stop_pid "$kelvo_pid"
    start_kelvo kelvo-memory
fi
if [ -n "$mc_pid" ]; then
    stop_pid "$mc_pid"
    start_memcached
fi
echo
echo "== memory: $keys keys key:N with values value:N"
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
info_field() { "$cli" -p "$kelvo_port" info | tr -d '\r' | awk -F: -v k="$1" '$1 == k {print $2}'; }

# SET key:N value:N for every N < keys over one connection, replies read as they come.
# Succeeds when every reply was +OK.
load_with_set() {
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    awk -v n="$keys" 'BEGIN {
        for (i = 0; i < n; i++)
            printf "*3\r\n$3\r\nSET\r\n$%d\r\nkey:%d\r\n$%d\r\nvalue:%d\r\n",
                   length("key:" i), i, length("value:" i), i
    }' >&3 &
    local writer=$! ok
    pids+=("$writer")
    ok=$(head -c $((keys * 5)) <&3 | tr -d '\r' | grep -c '^+OK$' || true)
    wait "$writer" || true
    exec 3>&-
    [ "$ok" = "$keys" ]
}

if [ -z "$kelvo_port" ]; then
    echo "kelvo: skipped (no kelvo-server)"
elif [ "$("$cli" -p "$kelvo_port" flushall 2>&1)" != OK ] ||
    [ -z "$(info_field used_memory)" ]; then
    echo "kelvo: skipped (FLUSHALL or INFO not available yet)"
else
    mem0=$(info_field used_memory)
    rss0=$(rss_kb "$kelvo_pid")
    how="DEBUG POPULATE"
    if [ "$("$cli" -p "$kelvo_port" debug populate "$keys" 2>&1)" != OK ]; then
        how="SET"
        load_with_set "$kelvo_port" || how=
    fi
    if [ -z "$how" ]; then
        echo "kelvo: skipped (neither DEBUG POPULATE nor SET available yet)"
    else
        mem1=$(info_field used_memory)
        rss1=$(rss_kb "$kelvo_pid")
        awk -v m0="$mem0" -v m1="$mem1" -v r0="$rss0" -v r1="$rss1" -v n="$keys" \
            -v a="$(info_field mem_allocator)" -v how="$how" \
            'BEGIN {printf "kelvo: used_memory %.1f bytes/key, RSS %.1f bytes/key (%s, allocator %s)\n",
                    (m1 - m0) / n, (r1 - r0) * 1024 / n, how, a == "" ? "?" : a}'
    fi
fi

# memcached's RSS growth for the same items, stored without replies; one GET at the end
# answers only once every store before it is done.
if [ -n "$mc_port" ]; then
    rss0=$(rss_kb "$mc_pid")
    exec 4<>"/dev/tcp/127.0.0.1/$mc_port"
    awk -v n="$keys" 'BEGIN {
        for (i = 0; i < n; i++)
            printf "set key:%d 0 0 %d noreply\r\nvalue:%d\r\n", i, length("value:" i), i
        printf "get key:%d\r\n", n - 1
    }' >&4
    done_ok=0
    while IFS= read -r -t 120 -u 4 line; do
        if [ "${line%$'\r'}" = END ]; then
            done_ok=1
            break
        fi
    done
    exec 4>&-
    if [ "$done_ok" = 1 ]; then
        rss1=$(rss_kb "$mc_pid")
        awk -v r0="$rss0" -v r1="$rss1" -v n="$keys" \
            'BEGIN {printf "memcached: RSS %.1f bytes/item\n", (r1 - r0) * 1024 / n}'
    else
        echo "memcached: skipped (the load did not finish)"
    fi
fi

# Replication: SET at pipeline 1 and 16 against two fresh masters, one without a slave and
# one with a slave attached (a third process on the same machine, so its work shares the
# cores), alternating run by run, best of $rounds each; the ratio is what feeding the slave
# costs. Then the time a fresh slave takes for a full sync of 1,000,000 keys, from its
# connect to its loaded dataset, taken from the times of its own log lines.
repl_ok=0
if [ -n "$kelvo_pid" ] && [ "${BENCH_SKIP_REPL:-0}" != 1 ]; then
    stop_pid "$kelvo_pid"
    kelvo_pid=
    start_kelvo repl-alone && alone_port=$kelvo_port && alone_pid=$kelvo_pid
    start_kelvo repl-master && fed_port=$kelvo_port && fed_pid=$kelvo_pid
    start_kelvo repl-slave && slave_port=$kelvo_port && slave_pid=$kelvo_pid
    if [ -n "$alone_port" ] && [ -n "$fed_port" ] && [ -n "$slave_port" ] &&
        [ "$("$cli" -p "$slave_port" slaveof 127.0.0.1 "$fed_port")" = OK ] &&
        wait_for 100 bash -c "'$cli' -p $slave_port info replication | grep -q 'master_link_status:up'"; then
        repl_ok=1
    fi
fi
if [ "$repl_ok" = 1 ]; then
    echo
    echo "== replication: SET with one attached slave against none (best of $rounds);" \
        "the master's CPU time per request over all runs, which machine load disturbs less"
    printf "%-12s %3s %12s %12s %6s  %s\n" test P "no slave/s" "1 slave/s" ratio \
        "master cpu usec/request (no slave, 1 slave)"
    # user + system clock ticks of a process so far
    cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
    tick_us=$((1000000 / $(getconf CLK_TCK)))
    for pipeline in 1 16; do
        n=$requests
        [ "$pipeline" = 1 ] || n=$requests_p16
        alone= fed= alone_cpu=0 fed_cpu=0
        for _ in $(seq 1 "$rounds"); do
            c0=$(cpu_ticks "$alone_pid")
            alone=$(best "$alone" "$(run_one "$alone_port" SET "$pipeline" "$n")")
            alone_cpu=$((alone_cpu + $(cpu_ticks "$alone_pid") - c0))
            c0=$(cpu_ticks "$fed_pid")
            fed=$(best "$fed" "$(run_one "$fed_port" SET "$pipeline" "$n")")
            fed_cpu=$((fed_cpu + $(cpu_ticks "$fed_pid") - c0))
        done
        printf "%-12s %3s %12.0f %12.0f %6s  %s\n" SET "$pipeline" "$(field "$alone" 2)" \
            "$(field "$fed" 2)" \
            "$(awk -v a="$(field "$fed" 2)" -v b="$(field "$alone" 2)" 'BEGIN {printf "%.2f", a / b}')" \
            "$(awk -v a="$alone_cpu" -v f="$fed_cpu" -v t="$tick_us" -v n="$((n * rounds))" \
                'BEGIN {printf "%.2f, %.2f", a * t / n, f * t / n}')"
    done
    stop_pid "$slave_pid"
    # A fresh slave for the full sync; the master without a slave gets the keys.
    start_kelvo repl-sync && sync_port=$kelvo_port
    log=$tmp/repl-sync/server.log
    if [ -n "$sync_port" ] && [ "$("$cli" -p "$alone_port" debug populate 1000000)" = OK ] &&
        [ "$("$cli" -p "$sync_port" slaveof 127.0.0.1 "$alone_port")" = OK ] &&
        wait_for 1200 have_line "$log" "MASTER <-> SLAVE sync: Finished with success"; then
        size=$(awk '/receiving [0-9]+ bytes from master/ {print $(NF - 3)}' "$log" | tail -1)
        awk -v size="$size" '
            function ms(line,   t) { split($4, t, ":"); return (t[1] * 3600 + t[2] * 60 + t[3]) * 1000 }
            /MASTER <-> SLAVE sync started/ { start = ms($0) }
            /MASTER <-> SLAVE sync: Finished with success/ { end = ms($0) }
            END { printf "full sync of 1000000 keys: %.2f s (snapshot %.1f MB)\n", (end - start) / 1000, size / 1048576 }' "$log"
    else
        echo "full sync of 1000000 keys: failed"
    fi
elif [ "${BENCH_SKIP_REPL:-0}" != 1 ]; then
    echo
    echo "== replication: skipped (no kelvo-server, or the servers did not start or sync)"
fi

if [ "${BENCH_SKIP_MICRO:-0}" != 1 ]; then
    found=0
    for b in "$build"/bench_*; do
        [ -x "$b" ] || continue
        found=1
        echo
        echo "== $(basename "$b")"
        "$b" --benchmark_min_time=0.2
    done
    [ "$found" = 1 ] || echo "no micro-benchmarks built"
fi
