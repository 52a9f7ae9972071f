#!/usr/bin/env bash
# The packages on a fresh Debian 12, under systemd, set up the way the README
# says: builds the .debs (tools/package_deb.sh), makes a bare Debian root with
# mmdebstrap and installs tallygate there with apt (which fetches its
# dependencies from Debian), boots it with systemd-nspawn on a network of its
# own, and runs the README's blocks marked `<!-- check_installed_service:
# NAME -->` as they are written, one line at a time:
#   collector  PostgreSQL and mosquitto from Debian, the role, the database,
#              the collector's configuration, its check, its unit;
#   board      a counting instance, line1, with the example configuration;
#              the `nano` line is this script's: it appends a generated
#              clip's settings (and MQTT_HOST=127.0.0.1, recordings on);
#   tools      the plant's tools on what the instance stored.
# Both units run as the package's user tallygate: the script shows it, and
# tries writes in each unit's own mount namespace as that user (its folders
# take them, the rest of the system refuses). It exits 0 only when the
# board's stored batches equal the clip's ground truth batch by batch, the
# plant page lists the same batches, every README line succeeded and every
# write outside the services' folders was refused.
#   bash tools/check_installed_service.sh [--reuse-package]     (as root)
# --reuse-package: the .debs already in build-deb/ as they are (a re-run).
# Needs root and Debian's mirror; takes several minutes. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

for p in mmdebstrap systemd-container; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$p"
done

if [[ ${1:-} != --reuse-package ]] || ! ls build-deb/tallygate_*.deb >/dev/null 2>&1; then
    bash tools/package_deb.sh >/dev/null
fi
deb=$(ls "$PWD"/build-deb/tallygate_*.deb)
train_deb=$(ls "$PWD"/build-deb/tallygate-train_*.deb)
echo "== packages: $deb, $(basename "$train_deb") ($(( $(date +%s) - started )) s)"

# The README's block NAME, as written (without its four-space indent).
readme_block() {
    awk -v name="$1" '
        $0 == "<!-- check_installed_service: " name " -->" { on = 1; next }
        on && /^    / { print substr($0, 5); next }
        on { exit }' README.md
}
for name in collector board tools; do
    [[ -n $(readme_block "$name") ]] || { echo "README.md has no block '$name'" >&2; exit 1; }
done

work=$(mktemp -d /var/tmp/tallygate-check.XXXXXX)
root=$work/root
nspawn_pid=""
leader=""
cleanup() {
    if [[ -n $leader ]] && kill -0 "$leader" 2>/dev/null; then
        nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1 || true
        for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    fi
    [[ -n $nspawn_pid ]] && kill "$nspawn_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failures=()
fail() { failures+=("$1"); echo "   FAILED: $1"; }

# The demo's belt (three groups of 8 chickens, boards far enough apart for the
# default ignore window after a board), with its ground truth.
build-deb/tools/scene_gen/tallygate_scenegen video --out "$work/belt.mp4" \
    --truth "$work/belt.csv" --chickens 24 --boards 2 --seed 2026 --speed 4 --fps 10 >/dev/null
truth=$(build-deb/tools/scene_gen/tallygate_scenegen truth "$work/belt.csv" |
    awk '$1 == "batch" { printf "%s%s", sep, $3; sep = " " }')
echo "== ground truth per batch: $truth"

# Inside the root, before it boots: the package, the README's apt lines (apt
# answers yes for them, as a person would), promtool for the tools block, and
# the training package's dependencies resolved (not fetched: torch is large).
{
    echo 'set -eu'
    echo 'export DEBIAN_FRONTEND=noninteractive'
    echo "apt-get install -y -q /tmp/$(basename "$deb") >/dev/null"
    echo "echo 'APT::Get::Assume-Yes \"true\";' > /etc/apt/apt.conf.d/90check"
    readme_block collector | grep '^apt-get ' | sed 's/$/ >\/dev\/null/'
    echo 'rm /etc/apt/apt.conf.d/90check'
    echo 'apt-get install -y -q --no-install-recommends prometheus >/dev/null'
    echo "apt-get install -s -q /tmp/$(basename "$train_deb") | grep -E '^(Inst|Conf) tallygate-train'"
} > "$work/setup.sh"
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
echo "== fresh Debian 12 root with systemd; apt-get install tallygate, then the README's:"
readme_block collector | grep '^apt-get ' | sed 's/^/   $ /'
step=$(date +%s)
mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus,sqlite3,curl,procps \
    --customize-hook="copy-in $deb $train_deb $work/setup.sh /tmp" \
    --customize-hook='chroot "$1" sh /tmp/setup.sh' \
    bookworm "$root" ${mirror:+"$mirror"} | sed 's/^/   /'
echo "   ($(( $(date +%s) - step )) s; installed: $(chroot "$root" dpkg-query -W \
    -f='${Package} ${Version} ${Status}; ' tallygate postgresql mosquitto prometheus))"
echo "== the package's user and folders"
chroot "$root" id tallygate | sed 's/^/   /'
chroot "$root" stat -c '%U:%G %a %n' /opt/tallygate /usr/lib/tmpfiles.d/tallygate.conf | sed 's/^/   /'

mkdir -p "$root/var/lib/tallygate-check"
cp "$work/belt.mp4" "$work/belt.csv" "$root/var/lib/tallygate-check/"
chmod -R a+rX "$root/var/lib/tallygate-check"

echo "== boot (systemd-nspawn, private network)"
systemd-nspawn --quiet --register=no --keep-unit --private-network -D "$root" --boot \
    --console=pipe > "$work/console.log" 2>&1 &
nspawn_pid=$!
# The container's init is the child of nspawn named systemd; nspawn's own
# short-lived helpers come and go before it, so the first child is not it.
# A busy machine boots slowly: up to a minute.
for _ in $(seq 600); do
    leader=$(pgrep -P "$nspawn_pid" -x systemd | head -1 || true)
    [[ -n $leader ]] && break
    sleep 0.1
done
[[ -n $leader ]] || { cat "$work/console.log"; exit 1; }
inside() { nsenter -t "$leader" -a "$@"; }
state=$(inside timeout 180 systemctl is-system-running --wait 2>/dev/null || true)
echo "   system: $state"
for _ in $(seq 600); do
    inside runuser -u postgres -- pg_isready -q 2>/dev/null &&
        [[ $(inside systemctl is-active mosquitto 2>/dev/null) == active ]] && break
    sleep 0.2
done

# One README line inside the booted root, shown with its output.
run_line() {
    echo "   # $1"
    if inside env DAY="${DAY:-}" CLIP="${CLIP:-}" TRUTH="${TRUTH:-}" bash -c "$1" \
            > "$work/line.log" 2>&1; then
        tail -n "${SHOW_LINES:-4}" "$work/line.log" | sed 's/^/     /'
    else
        tail -n 15 "$work/line.log" | sed 's/^/     /'
        fail "README line: $1"
    fi
}

# What the unit's user may write, tried in the unit's own mount namespace
# (its ProtectSystem, ReadWritePaths, PrivateTmp) as that user.
try_writes() {
    local unit=$1 allowed=$2 refused=$3 pid uid gid path
    pid=$(inside systemctl show -p MainPID --value "$unit")
    [[ $pid != 0 ]] || { fail "$unit not running for the write test"; return; }
    uid=$(inside id -u tallygate)
    gid=$(inside id -g tallygate)
    echo "   $(inside ps -o user=,pid=,args= -p "$pid")"
    for path in $allowed; do
        if inside nsenter -t "$pid" -m -S "$uid" -G "$gid" -- sh -c ': > "$1" && rm "$1"' sh \
                "$path/.write-test" 2>/dev/null; then
            echo "   $unit writes $path: yes"
        else
            fail "$unit cannot write its folder $path"
        fi
    done
    for path in $refused; do
        if inside nsenter -t "$pid" -m -S "$uid" -G "$gid" -- sh -c ': > "$1"' sh \
                "$path/.write-test" 2>/dev/null; then
            fail "$unit wrote $path"
        else
            echo "   $unit writes $path: refused"
        fi
    done
}
outside="/etc /etc/tallygate /usr/bin /usr/share/tallygate /var/lib /var/backups /root /opt"

echo "== the README's collector set-up (as written; its apt line ran above)"
while IFS= read -r line; do
    case $line in apt-get\ *|nano\ *) continue ;; esac
    run_line "$line"
done < <(readme_block collector)
for _ in $(seq 300); do
    inside journalctl -u tallygate-collector -o cat --no-pager 2>/dev/null |
        grep -q "MQTT subscribed" && break
    sleep 0.2
done
inside journalctl -u tallygate-collector -o cat --no-pager | head -3 | sed 's/^/   /'
echo "== the collector as user tallygate"
try_writes tallygate-collector "/tmp" "$outside /opt/tallygate /dev/shm"
echo "   systemd-analyze security: $(inside systemd-analyze security --no-pager tallygate-collector | tail -n 1)"

echo "== the README's counting instance"
while IFS= read -r line; do
    case $line in
        nano\ *)
            echo "   # $line  (this script: the clip's settings appended)"
            cat >> "$root/etc/tallygate/line1.env" <<'CFG'
# This check: a generated clip, batches of any size, the broker on this machine.
SOURCE=/var/lib/tallygate-check/belt.mp4
CAMERA_NAME=line1
MQTT_HOST=127.0.0.1
MIN_OBJECT_PER_BATCH=1
MIN_DURATION_PER_BATCH=0
BATCH_TIMEOUT_SECONDS=300
RECORD_VIDEO=true
METRICS_FILE=/dev/shm/tallygate/line1.prom
HTTP_PORT=8081
CFG
            ;;
        *) SHOW_LINES=3 run_line "$line" ;;
    esac
done < <(readme_block board)
inside stat -c '   %U:%G %a %n' /etc/tallygate/line1.env /etc/tallygate/collector.env

# Seen running: the unit's state, its user and what it may write while it counts.
seen_running=""
for _ in $(seq 900); do
    state=$(inside systemctl is-active tallygate@line1 2>/dev/null || true)
    if [[ -z $seen_running && $state == active ]]; then
        seen_running=yes
        echo "== tallygate@line1 as user tallygate (while counting)"
        try_writes tallygate@line1 "/opt/tallygate /dev/shm/tallygate /tmp" "$outside /dev/shm"
        echo "   systemd-analyze security: $(inside systemd-analyze security --no-pager tallygate@line1 | tail -n 1)"
        inside systemctl status --no-pager -n 0 tallygate@line1 | sed 's/^/   /' || true
        echo "   curl http://127.0.0.1:8081/api/status: $(inside curl -s http://127.0.0.1:8081/api/status | head -c 300)"
    fi
    [[ -n $seen_running && $state == inactive ]] && break
    [[ $state == failed ]] && break
    sleep 0.2
done
[[ -n $seen_running ]] || fail "tallygate@line1 never ran"
echo "== systemctl status tallygate@line1 (after the clip)"
inside systemctl status --no-pager -n 0 tallygate@line1 | sed 's/^/   /' || true
echo "== journalctl -u tallygate@line1 (counts, batches and the exit)"
inside journalctl -u tallygate@line1 --no-pager -o cat |
    grep -E "Started|Batch #|ended|stored|Batch Summary|Deactivated|Finished|Error|ERROR" |
    sed 's/^/   /' || true
echo "== metrics file"
inside grep -E '^tallygate_(up|frames_processed_total|counted_today|batches_stored_today)' \
    /dev/shm/tallygate/line1.prom | sed 's/^/   /' || fail "no metrics file"
echo "== what the service wrote, and as whom"
db=/opt/tallygate/tallygate.db
inside find /opt/tallygate /dev/shm/tallygate -maxdepth 2 \( -name '*.db' -o -name '*.mp4' \
    -o -name '*.prom' -o -name '*.csv' \) -printf '   %u:%g %10s %p\n' | sort -k3
[[ $(inside find /opt/tallygate -name '*.mp4' | wc -l) -gt 0 ]] || fail "no recording"
[[ -z $(inside find /opt/tallygate /dev/shm/tallygate ! -user tallygate) ]] ||
    fail "files not owned by tallygate: $(inside find /opt/tallygate /dev/shm/tallygate ! -user tallygate)"
echo "== database"
stored=$(inside sqlite3 "$db" "SELECT count FROM batches ORDER BY counting_date, batch_number" |
    paste -sd' ')
inside sqlite3 -header -column "$db" \
    "SELECT counting_date, batch_number, count, start_time, end_time FROM batches" | sed 's/^/   /'
DAY=$(inside sqlite3 "$db" "SELECT MAX(counting_date) FROM batches")

echo "== the plant: PostgreSQL (psql as tallygate, peer) and the plant page, day $DAY"
query="SELECT count FROM batches WHERE camera = 'line1' AND outcome = 'stored' ORDER BY batch_number"
plant=""
for _ in $(seq 300); do
    plant=$(inside runuser -u tallygate -- psql -XAt -c "$query" 2>/dev/null | paste -sd' ')
    [[ $plant == "$stored" ]] && break
    sleep 0.2
done
page_json=$(inside curl -s "http://127.0.0.1:8090/api/batches?date=$DAY")
page=$(/usr/bin/python3 -c '
import json, sys
rows = json.loads(sys.argv[1])["batches"]
print(" ".join(str(r["count"]) for r in rows if r["camera"] == "line1" and r["outcome"] == "stored"))
' "$page_json" 2>/dev/null || true)
echo "   PostgreSQL: $plant | http://127.0.0.1:8090/api/batches?date=$DAY: $page"
inside journalctl -u tallygate-collector -o cat --no-pager | tail -n 3 | sed 's/^/   /'

echo "== the README's plant tools (DAY=$DAY)"
export DAY CLIP=/var/lib/tallygate-check/belt.mp4 TRUTH=/var/lib/tallygate-check/belt.csv
while IFS= read -r line; do
    SHOW_LINES=3 run_line "$line"
done < <(readme_block tools)

echo "check_installed_service: truth per batch: $truth | stored: $stored | plant: $plant |" \
    "page: $page ($(( $(date +%s) - started )) s)"
[[ "$stored" == "$truth" ]] || fail "stored batches differ from the truth"
[[ "$plant" == "$truth" ]] || fail "PostgreSQL's batches differ from the truth"
[[ "$page" == "$truth" ]] || fail "the plant page's batches differ from the truth"
if ((${#failures[@]})); then
    printf 'check_installed_service: FAILED: %s\n' "${failures[@]}"
    exit 1
fi
echo "check_installed_service: PASS"
