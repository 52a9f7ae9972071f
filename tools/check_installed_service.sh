#!/usr/bin/env bash
# The package on a fresh Debian 12, under systemd: builds the .deb
# (tools/package_deb.sh), makes a bare Debian root with mmdebstrap, installs
# the package there with apt (which fetches its dependencies from Debian),
# writes /etc/tallygate/line1.env from the installed example, enables
# tallygate@line1, boots the root with systemd-nspawn and lets the installed
# unit count a generated clip. Prints what systemctl, journalctl, the web page,
# the metrics file and the database say, and exits 0 only when the stored
# batches equal the clip's ground truth batch by batch.
#   sudo bash tools/check_installed_service.sh
# Needs root and Debian's mirror; takes a few minutes. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."

for p in mmdebstrap systemd-container; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$p"
done

bash tools/package_deb.sh >/dev/null
deb=$(ls "$PWD"/build-deb/tallygate_*.deb)
echo "== package: $deb"

work=$(mktemp -d /var/tmp/tallygate-check.XXXXXX)
root=$work/root
nspawn_pid=""
leader=""
cleanup() {
    if [[ -n $leader ]] && kill -0 "$leader" 2>/dev/null; then
        nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1 || true
        for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    fi
    [[ -n $nspawn_pid ]] && kill "$nspawn_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The demo's belt (three groups of 8 chickens, boards far enough apart for the
# default ignore window after a board), with its ground truth.
build-deb/tools/scene_gen/tallygate_scenegen video --out "$work/belt.mp4" \
    --truth "$work/belt.csv" --chickens 24 --boards 2 --seed 2026 --speed 4 --fps 10 >/dev/null
truth=$(build-deb/tools/scene_gen/tallygate_scenegen truth "$work/belt.csv" |
    awk '$1 == "batch" { printf "%s%s", sep, $3; sep = " " }')
echo "== ground truth per batch: $truth"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
echo "== fresh Debian 12 root with systemd, then: apt-get install ./$(basename "$deb")"
start=$(date +%s)
mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus,sqlite3,curl \
    --customize-hook="copy-in $deb /tmp" \
    --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/$(basename "$deb") >/dev/null" \
    bookworm "$root" ${mirror:+"$mirror"}
echo "   ($(( $(date +%s) - start )) s; installed: $(chroot "$root" dpkg-query -W -f='${Package} ${Version} ${Status}' tallygate))"

# The operator's steps, inside the new root.
mkdir -p "$root/var/lib/tallygate-check"
cp "$work/belt.mp4" "$root/var/lib/tallygate-check/"
{
    cat "$root/etc/tallygate/tallygate.env.example"
    cat <<CFG
SOURCE=/var/lib/tallygate-check/belt.mp4
MODEL_PATH=/usr/share/tallygate/tallygate_yolo320.onnx
CAMERA_NAME=line1
OUTPUT_DIR=/var/lib/tallygate/line1
SHM_DIR=/dev/shm/tallygate/line1
LIVE_STREAM_FRAME_PATH=/dev/shm/tallygate/line1/live_frame.jpg
METRICS_FILE=/dev/shm/tallygate/line1.prom
MIN_OBJECT_PER_BATCH=1
MIN_DURATION_PER_BATCH=0
HTTP_PORT=$port
BATCH_TIMEOUT_SECONDS=300
CFG
} > "$root/etc/tallygate/line1.env"
chmod 600 "$root/etc/tallygate/line1.env"
chroot "$root" tallygate --check-config --strict /etc/tallygate/line1.env >/dev/null
chroot "$root" systemctl enable tallygate@line1 2>&1 | sed 's/^/   /'

echo "== boot (systemd-nspawn)"
systemd-nspawn --quiet --register=no --keep-unit -D "$root" --boot --console=pipe \
    > "$work/console.log" 2>&1 &
nspawn_pid=$!
# The container's init is the child of nspawn named systemd; nspawn's own
# short-lived helpers come and go before it, so the first child is not it.
# A busy machine boots slowly: up to a minute.
leader=""
for _ in $(seq 600); do
    leader=$(pgrep -P "$nspawn_pid" -x systemd | head -1 || true)
    [[ -n $leader ]] && break
    sleep 0.1
done
[[ -n $leader ]] || { cat "$work/console.log"; exit 1; }
inside() { nsenter -t "$leader" -a "$@"; }

# Seen running: the unit's state and status line while it counts.
seen_running=""
for _ in $(seq 600); do
    state=$(inside systemctl is-active tallygate@line1 2>/dev/null || true)
    if [[ -z $seen_running && $state == active ]]; then
        seen_running=yes
        sleep 2
        echo "== systemctl status tallygate@line1 (while counting)"
        inside systemctl status --no-pager -n 0 tallygate@line1 | sed 's/^/   /' || true
        echo "== curl http://127.0.0.1:$port/api/status"
        curl -s "http://127.0.0.1:$port/api/status" | sed 's/^/   /'; echo
    fi
    [[ -n $seen_running && $state == inactive ]] && break
    [[ $state == failed ]] && break
    sleep 0.2
done
echo "== systemctl status tallygate@line1 (after the clip)"
inside systemctl status --no-pager -n 0 tallygate@line1 | sed 's/^/   /' || true
echo "== journalctl -u tallygate@line1 (counts, batches and the exit)"
inside journalctl -u tallygate@line1 --no-pager -o cat |
    grep -E "Started|Batch #|ended|stored|Batch Summary|Deactivated|Finished|Error|ERROR" | sed 's/^/   /' || true
echo "== metrics file"
inside grep -E '^tallygate_(up|frames_processed_total|counted_today|batches_stored_today)' \
    /dev/shm/tallygate/line1.prom | sed 's/^/   /' || true
echo "== database"
stored=$(inside sqlite3 /var/lib/tallygate/line1/tallygate.db \
    "SELECT count FROM batches ORDER BY counting_date, batch_number" | paste -sd' ')
inside sqlite3 -header -column /var/lib/tallygate/line1/tallygate.db \
    "SELECT counting_date, batch_number, count, start_time, end_time FROM batches" | sed 's/^/   /'
echo "check_installed_service: truth per batch: $truth | stored: $stored"
[[ "$stored" == "$truth" ]]
