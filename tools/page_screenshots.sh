#!/usr/bin/env bash
# Re-takes the page pictures of the README from the real service counting the
# demo clip, drawn by Debian's Chromium:
#   docs/web_page.png            the live page while batch 3 is open
#   docs/web_page_past_day.png   the day before, with the demo's three batches
#   docs/batch_view.png          batch 2's view: its crops and its recording
# The day before is a first, fast run of the same clip in a time zone a whole
# day behind the second (UTC-12 and UTC+12), so both runs are ordinary runs
# on today's clock and nothing in the database is edited.
#
# usage: bash tools/page_screenshots.sh [BUILD_DIR=build]
# Needs a built tallygate in BUILD_DIR and the demo clip (tools/run_demo.sh
# makes both when the clip is missing).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
clip=out/demo/conveyor.mp4
[[ -s $clip ]] || bash tools/run_demo.sh
tallygate=$build/src/app/tallygate
[[ -x $tallygate ]] || { echo "no $tallygate: build it first" >&2; exit 1; }

work=$(mktemp -d)
service=
cleanup() {
    [[ -n $service ]] && kill "$service" 2> /dev/null && wait "$service" 2> /dev/null
    rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/page.env" << CONFIG
CAMERA_NAME=DEMO
SOURCE=$PWD/$clip
MODEL_PATH=$PWD/models/tallygate_yolo320.onnx
OUTPUT_DIR=$work/out
SHM_DIR=$work/shm
MIN_OBJECT_PER_BATCH=1
MIN_DURATION_PER_BATCH=0
LIVE_STREAM_ENABLED=true
RECORD_VIDEO=true
PROOF_CROPS=true
HTTP_PORT=$port
CONFIG

# The day before, at full speed; the page is off for it.
env -u ENV_FILE TZ=UTC+12 HTTP_PORT=0 RECORD_VIDEO=false "$tallygate" "$work/page.env" \
    > "$work/before.log" 2>&1 || { tail -n 20 "$work/before.log"; exit 1; }
before=$(/usr/bin/python3 -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT MAX(counting_date) FROM batches").fetchone()[0])' \
    "$work/out/tallygate.db")

# Today, at the camera's pace, so the page is seen while the belt runs.
env -u ENV_FILE TZ=UTC-12 "$tallygate" "$work/page.env" --realtime > "$work/today.log" 2>&1 &
service=$!
status() { curl -sf "http://127.0.0.1:$port/api/status" || true; }
for _ in $(seq 600); do
    if status | /usr/bin/python3 -c 'import json, sys
s = json.load(sys.stdin); sys.exit(0 if s["batch_number"] == 3 and s["batch_count"] >= 5 else 1)' 2> /dev/null; then
        break
    fi
    kill -0 "$service" 2> /dev/null || { tail -n 20 "$work/today.log"; exit 1; }
    sleep 0.5
done
today=$(status | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["counting_date"])')

shoot() {  # URL path, picture, height
    chromium --headless=new --no-sandbox --disable-gpu --hide-scrollbars --no-first-run \
        --disable-extensions --user-data-dir="$work/profile-$RANDOM" --window-size=1280,"$3" \
        --virtual-time-budget=8000 --screenshot="$work/shot.png" "http://127.0.0.1:$port$1" \
        > /dev/null 2>&1
    cp "$work/shot.png" "$2"
    echo "wrote $2 ($1)"
}
shoot "/" docs/web_page.png 520
shoot "/?date=$before" docs/web_page_past_day.png 520
shoot "/batch?date=$today&number=2" docs/batch_view.png 900
