#!/usr/bin/env bash
# The board's page under 300 slow clients while it counts: the service counts
# a generated conveyor clip at the camera's pace with its page on a free port,
# tallygate-slow-clients holds the page busy for a minute from 300 loopback
# addresses while asking it for /api/status four times a second, and at the
# end the stored batches are compared with the clip's truth.
#   tools/slow_clients/run_slow_clients.sh BUILD_DIR [TALLYGATE_BINARY] [SECONDS]
# BUILD_DIR holds tallygate-slow-clients and tallygate_scenegen; the counting
# service is BUILD_DIR's own unless another binary is named (to measure an
# older build beside this one).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: run_slow_clients.sh BUILD_DIR [TALLYGATE_BINARY] [SECONDS]}
service=${2:-$build/src/app/tallygate}
seconds=${3:-60}

work=$(mktemp -d)
pid=
cleanup() {
    [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

clip=$work/conveyor.mp4
truth=$work/conveyor.truth.csv
"$build/tools/scene_gen/tallygate_scenegen" video --out "$clip" --truth "$truth" \
    --chickens 24 --boards 2 --seed 2026 --speed 4 --fps 10 >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/line.env" <<CONF
CAMERA_NAME=SLOW
SOURCE=$clip
MODEL_PATH=models/tallygate_yolo320.onnx
OUTPUT_DIR=$work/out
SHM_DIR=$work/shm
LIVE_STREAM_FRAME_PATH=$work/shm/live_frame.jpg
MIN_OBJECT_PER_BATCH=1
MIN_DURATION_PER_BATCH=0
HTTP_PORT=$port
CONF
"$service" "$work/line.env" --realtime >"$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
    curl -s "http://127.0.0.1:$port/api/status" >/dev/null 2>&1 && break
    sleep 0.2
done
echo "service: $service (page on 127.0.0.1:$port)"
"$build/tools/slow_clients/tallygate-slow-clients" --port "$port" --clients 300 \
    --seconds "$seconds" --path /api/status
wait "$pid" || true
pid=
expected=$("$build/tools/scene_gen/tallygate_scenegen" truth "$truth" | awk '$1 == "batch" { printf "%s ", $3 }')
stored=$(sqlite3 "$work/out/tallygate.db" "SELECT count FROM batches ORDER BY id;" | tr '\n' ' ')
echo "batches in the clip: $expected"
echo "batches stored:      $stored"
