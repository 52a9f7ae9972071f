#!/usr/bin/env bash
# Runs the service on a live RTSP stream of a clip for a while and prints what it warned about:
# the false-alarm figures of the pace check and of the camera-lag bound, with the machine's load
# while it ran. Every frame of an unloaded run can be processed, so any warning is a false alarm.
#
# Usage: tools/streams/live_alarms.sh BUILD_DIR CLIP SECONDS [KEY=VALUE...]
#   BUILD_DIR  a build tree with src/app/tallygate
#   CLIP       an H.264 MP4 (tallygate_scenegen video ...; loop it with ffmpeg -stream_loop N
#              -c copy for a longer stream)
#   SECONDS    how long the service runs before it is stopped with SIGINT
#   KEY=VALUE  extra settings (MAX_CAMERA_LAG_SEC=2, ...) or, when the key starts with
#              TALLYGATE_TEST_, an environment variable for the service (a slowed loop or reader)
# Prints one line of figures; the run's folder (logs, database) is kept and named in it. The time
# booked as not counted on a starved run should match the camera time the run covered less the
# frames read at the camera's rate.
set -euo pipefail

build=$(realpath "$1")
clip=$(realpath "$2")
seconds=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

run=$(mktemp -d /tmp/live_alarms.XXXXXX)
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

server_pid=""
cleanup() { [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; true; }
trap cleanup EXIT

/usr/bin/python3 "$here/rtsp_server.py" "$clip" "$port" live >"$run/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
    grep -q ready "$run/server.log" 2>/dev/null && break
    sleep 0.1
done
grep -q ready "$run/server.log" || { echo "the RTSP server did not start: $(cat "$run/server.log")" >&2; exit 1; }

env_args=()
{
    echo "CAMERA_NAME=ALARMS"
    echo "SOURCE=rtsp://127.0.0.1:$port/live"
    echo "MODEL_PATH=$root/models/tallygate_yolo320.onnx"
    echo "OUTPUT_DIR=$run/out"
    echo "DB_PATH=$run/out/tallygate.db"
    echo "STATE_FILE=$run/out/current_batch.json"
    echo "SHM_DIR=$run/shm"
    echo "LIVE_STREAM_FRAME_PATH=$run/shm/live_frame.jpg"
    echo "METRICS_FILE=$run/line.prom"
    echo "MIN_OBJECT_PER_BATCH=1"
    echo "MIN_DURATION_PER_BATCH=0"
    echo "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS=0"
    for kv in "$@"; do
        if [[ $kv == TALLYGATE_TEST_* ]]; then env_args+=("$kv"); else echo "$kv"; fi
    done
} >"$run/live.env"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
env -u ENV_FILE "${env_args[@]}" "$build/src/app/tallygate" "$run/live.env" >"$run/out.log" 2>"$run/err.log" &
service_pid=$!
# The camera lag, sampled from the metrics file (rewritten every 5 s) once a second, and when
# the first frame came: the camera time the run covers starts there.
started=$(date +%s.%N)
first=""
worst_lag=0
end=$(echo "$started + $seconds" | bc)
while (( $(echo "$(date +%s.%N) < $end" | bc) )); do
    [[ -z $first ]] && grep -q "First frame decoded" "$run/out.log" 2>/dev/null && first=$(date +%s.%N)
    lag=$(awk '$1 ~ /^tallygate_camera_lag_seconds({|$)/ {print $2}' "$run/line.prom" 2>/dev/null || true)
    [[ -n $lag ]] && worst_lag=$(awk -v a="$lag" -v b="$worst_lag" 'BEGIN { print (a + 0 > b + 0) ? a + 0 : b + 0 }')
    sleep 1
done
load_during=$(cut -d' ' -f1-3 /proc/loadavg)
stopped=$(date +%s.%N)
kill -INT "$service_pid"
wait "$service_pid" || true

count() { grep -c -- "$1" "$2" || true; }
chickens=$(sqlite3 "$run/out/tallygate.db" "SELECT COALESCE(SUM(count), 0) FROM batches" 2>/dev/null || echo "?")
batches=$(sqlite3 "$run/out/tallygate.db" "SELECT COUNT(*) FROM batches" 2>/dev/null || echo "?")
health=$(grep -o 'Live stream: [^"]*' "$run/out.log" | tail -1)
covered=$( [[ -n $first ]] && echo "$stopped - $first" | bc || echo "?")
echo "ran ${seconds} s; load average before ${load_before}, at the end ${load_during};" \
     "pace warnings $(count 'falls behind the belt' "$run/err.log")" \
     "(still behind: $(count 'still behind the belt' "$run/err.log"))," \
     "camera-lag warnings $(count 'falls behind its camera' "$run/err.log")," \
     "recovery lines $(count 'keeps up with its camera again' "$run/out.log");" \
     "stored ${chickens} chickens in ${batches} batches; worst camera lag in the metrics" \
     "${worst_lag} s; ${covered} s from the first frame to the stop; ${health}; folder ${run}"
