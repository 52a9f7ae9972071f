#!/usr/bin/env bash
# Load on the plant's collector: a private PostgreSQL 15 cluster and mosquitto
# broker in a temporary folder, the collector on them, and
# tallygate-collector-load for each board count given (default 10 50 200) at
# 100x real time; one fresh database per run. Everything started here is
# stopped by its pid at the end. Run as root (the cluster runs as postgres).
#   bash tools/collector_load/run_load.sh [BUILD_DIR] [N ...]
# Then the outage backlog: BACKLOG boards (50; 0 skips it) publish
# BACKLOG_MINUTES (10) plant minutes while the collector is stopped, and the
# time from its start until every batch is committed is the catch-up time.
# Then pgbench on the same server: transactions of 100 count events, each the
# collector's two statements, synchronous commit on, a round trip per
# statement and one per transaction (pipelined, as the collector sends them):
# the database's own limit.
# Writes per-run CSVs and chart.png (tools/collector_load/chart.py, Debian's
# matplotlib) into OUT (BUILD_DIR/collector_load), and the load average.
# Environment: SPEED (100), MINUTES (plant minutes per run, 30), RATE
# (chickens per second on a line, 1), PGBENCH_SECONDS (20).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
counts=("$@")
((${#counts[@]})) || counts=(10 50 200)
speed=${SPEED:-100}
minutes=${MINUTES:-30}
rate=${RATE:-1}
backlog=${BACKLOG:-50}
backlog_minutes=${BACKLOG_MINUTES:-10}
pgbench_s=${PGBENCH_SECONDS:-20}
out=${OUT:-$build/collector_load}
mkdir -p "$out"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# A plant's server keeps fsync on; so does this one (commit cost is part of
# the figure). The broker keeps a stopped collector's session and queue.
mosquitto_more() {
    echo "persistence true"
    echo "persistence_location $work/"
    echo "max_queued_messages 0"
    echo "max_inflight_messages 1000"
}
source tools/collector_load/plant_servers.sh

collector_env() {  # database client-id
    cat > "$work/collector.env" <<CONF
MQTT_HOST=127.0.0.1
MQTT_PORT=$mqport
MQTT_CLIENT_ID=$2
EVENT_MAX_DAYS_OLD=36500
PG_HOST=127.0.0.1
PG_PORT=$pgport
PG_DBNAME=$1
PG_USER=postgres
PG_SSLMODE=disable
WEB_PORT=0
CONF
}
start_collector() {  # log
    : > "$1"
    "$build/src/collector/tallygate-collector" "$work/collector.env" > "$1" 2>&1 &
    collector_pid=$!
    until grep -q "MQTT subscribed" "$1"; do
        kill -0 "$collector_pid" || { cat "$1"; exit 1; }
        sleep 0.1
    done
}
stop_collector() {
    kill "$collector_pid"; wait "$collector_pid" 2>/dev/null || true
    collector_pid=""
}
chart_args=()
for n in "${counts[@]}"; do
    db="load_$n"
    create_database "$db"
    collector_env "$db" "collector-load-$n"
    start_collector "$work/collector-$n.log"
    echo "== $n boards"
    "$build/tools/collector_load/tallygate-collector-load" --boards "$n" --speed "$speed" \
        --minutes "$minutes" --rate "$rate" --port "$mqport" \
        --pg "host=127.0.0.1 port=$pgport dbname=$db user=postgres" \
        --collector-pid "$collector_pid" --pg-pid "$pgpid" \
        --series "$out/series-$n.csv" --lags "$out/lags-$n.csv" || status=$?
    stop_collector
    grep -E "Stopped:" "$work/collector-$n.log" || true
    chart_args+=("$n boards" "$out/series-$n.csv" "$out/lags-$n.csv")
done

if ((backlog > 0)); then
    db="backlog_$backlog"
    create_database "$db"
    collector_env "$db" "collector-backlog"
    # Once, so that the broker keeps its session while it is away.
    start_collector "$work/collector-backlog.log"
    stop_collector
    echo "== outage backlog: $backlog boards, $backlog_minutes plant minutes queued while the collector is stopped"
    "$build/tools/collector_load/tallygate-collector-load" --boards "$backlog" --speed "$speed" \
        --minutes "$backlog_minutes" --rate "$rate" --port "$mqport" --hold 1 \
        --pg "host=127.0.0.1 port=$pgport dbname=$db user=postgres" --pg-pid "$pgpid" \
        > "$work/backlog.out" 2>&1 &
    load_pid=$!
    until grep -q "^published" "$work/backlog.out"; do
        kill -0 "$load_pid" || { cat "$work/backlog.out"; exit 1; }
        sleep 0.1
    done
    started_ms=$(date +%s%3N)
    "$build/src/collector/tallygate-collector" "$work/collector.env" > "$work/collector-backlog.log" 2>&1 &
    collector_pid=$!
    wait "$load_pid" || status=$?
    grep -v "^published" "$work/backlog.out"
    done_ms=$(sed -n 's/^all committed at \([0-9]*\) ms.*/\1/p' "$work/backlog.out")
    echo "backlog caught up $(( (done_ms - started_ms) / 1000 )).$(( (done_ms - started_ms) % 1000 / 100 )) s after the collector started"
    stop_collector
fi

# The database's own limit for the collector's write shape: a count event is
# the line's upsert and the open batch's; 100 of them per transaction.
create_database bench
collector_env bench collector-bench
start_collector "$work/collector-bench.log"
stop_collector
psql -q -h 127.0.0.1 -p "$pgport" -U postgres -c "CREATE SEQUENCE bench_seq" bench
for mode in statements pipeline; do
    {
        if [[ $mode == pipeline ]]; then echo "\\startpipeline"; fi
        echo "BEGIN;"
        for i in $(seq 100); do
            echo "\\set c random(1, 50)"
            echo "INSERT INTO lines (line, camera, heard_at) VALUES ('tallygate/bench-' || :c, 'bench-' || :c, now()) ON CONFLICT (line) DO UPDATE SET camera = excluded.camera, heard_at = now();"
            echo "INSERT INTO open_batches AS o (camera, counting_date, batch_number, start_time, count) SELECT 'bench-' || :c, '2024-03-05'::date, 1, NULL, nextval('bench_seq')::integer WHERE NOT EXISTS (SELECT 1 FROM batches b WHERE b.camera = 'bench-' || :c AND b.counting_date = '2024-03-05'::date AND b.batch_number = 1 AND b.outcome <> 'kept') ON CONFLICT (camera) DO UPDATE SET counting_date = excluded.counting_date, batch_number = excluded.batch_number, start_time = CASE WHEN (o.counting_date, o.batch_number) = (excluded.counting_date, excluded.batch_number) THEN o.start_time ELSE NULL END, count = excluded.count WHERE (excluded.counting_date, excluded.batch_number, excluded.count) > (o.counting_date, o.batch_number, o.count);"
        done
        echo "COMMIT;"
        if [[ $mode == pipeline ]]; then echo "\\endpipeline"; fi
    } > "$work/bench-$mode.sql"
    echo "== pgbench: transactions of 100 count events (200 upserts), 1 client, synchronous commit on, ${pgbench_s} s, a round trip per $( [[ $mode == pipeline ]] && echo transaction || echo statement)"
    "$pgbin/pgbench" -h 127.0.0.1 -p "$pgport" -U postgres -n -M prepared -c 1 -T "$pgbench_s" \
        -f "$work/bench-$mode.sql" bench 2>&1 | grep -E "^tps|rror" | sed 's/^tps = \([0-9.]*\).*/\1/' \
        | awk -v m="$mode" '/rror/ { print; next } { printf "database limit (%s): %.0f count events/s (%.1f transactions/s)\n", m, $1 * 100, $1 }'
done

if ((${#chart_args[@]})); then
    /usr/bin/python3 tools/collector_load/chart.py "$out/chart.png" "${chart_args[@]}" \
        && echo "chart: $out/chart.png"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "${status:-0}"
