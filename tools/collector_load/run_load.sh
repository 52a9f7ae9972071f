#!/usr/bin/env bash
# Load on the plant's collector: a private PostgreSQL 15 cluster and mosquitto
# broker in a temporary folder, the collector on them, and
# tallygate-collector-load for each board count given (default 10 50 200) at
# 100x real time; one fresh database per run. Everything started here is
# stopped by its pid at the end. Run as root (the cluster runs as postgres).
#   bash tools/collector_load/run_load.sh [BUILD_DIR] [N ...]
# Environment: SPEED (100), MINUTES (plant minutes per run, 30), RATE
# (chickens per second on a line, 1).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
counts=("$@")
((${#counts[@]})) || counts=(10 50 200)
speed=${SPEED:-100}
minutes=${MINUTES:-30}
rate=${RATE:-1}
pgbin=/usr/lib/postgresql/15/bin

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=$(mktemp -d)
chown postgres "$work"
pgport=$(free_port)
mqport=$(free_port)
broker_pid=""
collector_pid=""
cleanup() {
    [[ -n "$collector_pid" ]] && kill "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null || true
    [[ -n "$broker_pid" ]] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

runuser -u postgres -- "$pgbin/initdb" -D "$work/data" -A trust -U postgres --no-sync \
    --no-instructions -E UTF8 >/dev/null
# A plant's server keeps fsync on; so does this one (commit cost is part of
# the figure), with a little more room for connections.
runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/data" -l "$work/pg.log" -W \
    -o "-p $pgport -k $work -c listen_addresses=127.0.0.1" start >/dev/null
until "$pgbin/pg_isready" -q -h 127.0.0.1 -p "$pgport"; do sleep 0.1; done

{
    echo "listener $mqport 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence true"
    echo "persistence_location $work/"
    echo "max_queued_messages 0"
    [[ $(id -u) -eq 0 ]] && echo "user root"
} > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
broker_pid=$!

for n in "${counts[@]}"; do
    db="load_$n"
    psql -q -h 127.0.0.1 -p "$pgport" -U postgres -c "CREATE DATABASE $db" postgres
    cat > "$work/collector.env" <<CONF
MQTT_HOST=127.0.0.1
MQTT_PORT=$mqport
MQTT_CLIENT_ID=collector-load-$n
EVENT_MAX_DAYS_OLD=36500
PG_HOST=127.0.0.1
PG_PORT=$pgport
PG_DBNAME=$db
PG_USER=postgres
PG_SSLMODE=disable
WEB_PORT=0
CONF
    "$build/src/collector/tallygate-collector" "$work/collector.env" > "$work/collector-$n.log" 2>&1 &
    collector_pid=$!
    until grep -q "MQTT subscribed" "$work/collector-$n.log"; do
        kill -0 "$collector_pid" || { cat "$work/collector-$n.log"; exit 1; }
        sleep 0.1
    done
    echo "== $n boards"
    "$build/tools/collector_load/tallygate-collector-load" --boards "$n" --speed "$speed" \
        --minutes "$minutes" --rate "$rate" --port "$mqport" \
        --pg "host=127.0.0.1 port=$pgport dbname=$db user=postgres" || status=$?
    kill "$collector_pid"; wait "$collector_pid" 2>/dev/null || true
    collector_pid=""
    grep -E "Stopped:" "$work/collector-$n.log" || true
done
exit "${status:-0}"
