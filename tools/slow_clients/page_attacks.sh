#!/usr/bin/env bash
# Three attacks on the board's page, against a tallygate binary, one verdict
# line each (run it on an older build and this one to compare):
#   open      HTTP_BIND=0.0.0.0 without a login: what --check-config and the
#             start say, and what a client on the machine's own network
#             address gets
#   hardlink  a hard link of a file outside OUTPUT_DIR, placed in a day folder
#             under a crop's name: what /files/ answers for it
#   slow      300 slow clients from 300 loopback addresses for SECONDS: how
#             many normal requests were answered within a second
#   tools/slow_clients/page_attacks.sh BUILD_DIR [TALLYGATE_BINARY] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: page_attacks.sh BUILD_DIR [TALLYGATE_BINARY] [SECONDS]}
service=${2:-$build/src/app/tallygate}
seconds=${3:-60}
work=$(mktemp -d)
pid=
cleanup() {
    if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_page() {
    for _ in $(seq 150); do
        curl -s -o /dev/null "$1" && return 0
        sleep 0.2
    done
    return 1
}

"$build/tools/scene_gen/tallygate_scenegen" video --out "$work/clip.mp4" --truth "$work/truth.csv" \
    --chickens 4 --boards 1 --seed 7 --speed 4 --fps 10 >/dev/null
conf() {  # OUTPUT_DIR, port, extra lines
    printf 'CAMERA_NAME=ATTACK\nSOURCE=%s\nMODEL_PATH=models/tallygate_yolo320.onnx\nOUTPUT_DIR=%s\nSHM_DIR=%s/shm\nLIVE_STREAM_FRAME_PATH=%s/shm/live.jpg\nHTTP_PORT=%s\n%s\n' \
        "$work/clip.mp4" "$1" "$1" "$1" "$2" "$3"
}

# open
port=$(free_port)
conf "$work/open" "$port" "HTTP_BIND=0.0.0.0" > "$work/open.env"
check=$("$service" --check-config "$work/open.env" 2>&1 >/dev/null | grep -m1 -E 'HTTP_BIND|Error' || true)
check_rc=0; "$service" --check-config "$work/open.env" >/dev/null 2>&1 || check_rc=$?
"$service" "$work/open.env" --pause-on-first-frame >"$work/open.log" 2>&1 &
pid=$!
address=$(hostname -I 2>/dev/null | awk '{print $1}')
address=${address:-127.0.0.1}
got=none
if wait_page "http://127.0.0.1:$port/api/health"; then
    got=$(curl -s -o /dev/null -w '%{http_code}' "http://$address:$port/api/status" || true)
fi
sleep 0.5
running=yes; kill -0 "$pid" 2>/dev/null || running=no
kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=
echo "open:     --check-config exit $check_rc${check:+ ($check)}; service running: $running; GET http://$address:$port/api/status without login: $got"

# hardlink
port=$(free_port)
out="$work/hl"
conf "$out" "$port" "" > "$work/hl.env"
mkdir -p "$out/2026-03-02/crops/batch_1"
echo "a file outside OUTPUT_DIR" > "$work/outside.txt"
ln "$work/outside.txt" "$out/2026-03-02/crops/batch_1/track_1.jpg"
"$service" "$work/hl.env" --pause-on-first-frame >"$work/hl.log" 2>&1 &
pid=$!
got=none
if wait_page "http://127.0.0.1:$port/api/health"; then
    got=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$port/files/2026-03-02/crops/batch_1/track_1.jpg" | tr '\n' ' ')
fi
kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=
echo "hardlink: GET /files/2026-03-02/crops/batch_1/track_1.jpg (a hard link to a file outside): $got"

# slow
echo "slow:"
tools/slow_clients/run_slow_clients.sh "$build" "$service" "$seconds" | sed 's/^/  /'
