#!/usr/bin/env bash
# Refreshes docs/live_view.jpg, the annotated frame at the top of the README:
# the real service counts the demo clip up to frame FRAME (default 709, just
# after the first chicken of the second batch crosses the line) while it
# exports every frame, and the live JPEG of that last frame is kept.
#
# usage: bash tools/view_snapshot.sh [FRAME] [OUT=docs/live_view.jpg]
# Needs a configured build/ (tools/run_demo.sh makes one, and the clip).
set -euo pipefail
cd "$(dirname "$0")/.."

frame=${1:-709}
out=${2:-docs/live_view.jpg}
clip=out/demo/conveyor.mp4

[[ -s $clip ]] || bash tools/run_demo.sh
cmake --build build -j"$(nproc)" --target tallygate > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The clip's first frames, copied without re-encoding: the pixels the service
# sees are those of the demo run.
ffmpeg -loglevel error -y -i "$clip" -frames:v "$frame" -c copy "$work/clip.mp4"

cat > "$work/snapshot.env" <<CONFIG
CAMERA_NAME=DEMO
SOURCE=$work/clip.mp4
MODEL_PATH=models/tallygate_yolo320.onnx
OUTPUT_DIR=$work/out
SHM_DIR=$work/shm
LIVE_STREAM_FRAME_PATH=$work/shm/live_frame.jpg
LIVE_STREAM_ENABLED=true
LIVE_STREAM_EVERY_N=1
LIVE_STREAM_QUALITY=80
MIN_OBJECT_PER_BATCH=1
MIN_DURATION_PER_BATCH=0
CONFIG
env -u ENV_FILE ./build/src/app/tallygate "$work/snapshot.env" > "$work/run.log" 2>&1 ||
    { tail -n 20 "$work/run.log"; exit 1; }

mkdir -p "$(dirname "$out")"
cp "$work/shm/live_frame.jpg" "$out"
echo "wrote $out ($(stat -c %s "$out") bytes), frame $((frame - 1)) of $clip"
