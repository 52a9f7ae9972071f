#!/usr/bin/env bash
# Builds the Debian package in build-deb/ (a release build of the service, the
# plant collector and the scene generator, no tests), lists it, unpacks it
# into a scratch root, checks the collector's example configuration and
# counts a generated clip with the unpacked binary, model and example
# configuration. Prints the package path; exit 1 when anything is missing or
# the count is wrong. Install it with: apt install ./build-deb/tallygate_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
build=build-deb
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALLYGATE_WERROR=ON \
      -DTALLYGATE_BUILD_TESTS=OFF -DTALLYGATE_BUILD_BENCH=OFF -DTALLYGATE_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/tallygate_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/tallygate_*.deb)

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tallygate ./usr/bin/tallygate-report ./usr/share/tallygate/tallygate_yolo320.onnx \
         ./etc/tallygate/tallygate.env.example ./usr/lib/systemd/system/tallygate@.service \
         ./usr/bin/tallygate-collector ./etc/tallygate/tallygate-collector.env.example \
         ./usr/lib/systemd/system/tallygate-collector.service; do
    grep -q " $f\$" <<<"$contents" || { echo "package_deb: $f missing from $deb" >&2; exit 1; }
done
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
"$build"/tools/scene_gen/tallygate_scenegen video --out "$scratch/belt.mp4" \
    --truth "$scratch/belt.csv" --chickens 8 --boards 1 --seed 11 >/dev/null
truth=$(awk -F, '$1 == "object" && $3 == 0 && $4 >= 0' "$scratch/belt.csv" | wc -l)
{
    cat "$scratch/root/etc/tallygate/tallygate.env.example"
    echo "SOURCE=$scratch/belt.mp4"
    echo "MODEL_PATH=$scratch/root/usr/share/tallygate/tallygate_yolo320.onnx"
    echo "OUTPUT_DIR=$scratch/out"
    echo "SHM_DIR=$scratch/shm"
    echo "LIVE_STREAM_FRAME_PATH=$scratch/shm/live.jpg"
    echo "MIN_OBJECT_PER_BATCH=1"
    echo "MIN_DURATION_PER_BATCH=0"
} > "$scratch/line1.env"
env -u ENV_FILE "$scratch/root/usr/bin/tallygate" --check-config "$scratch/line1.env" >/dev/null
# The plant's collector: its example configuration passes its own check.
"$scratch/root/usr/bin/tallygate-collector" --check-config \
    "$scratch/root/etc/tallygate/tallygate-collector.env.example" >/dev/null
env -u ENV_FILE -u NOTIFY_SOCKET "$scratch/root/usr/bin/tallygate" "$scratch/line1.env" \
    > "$scratch/run.log" 2>&1 || { tail -20 "$scratch/run.log"; exit 1; }
counted=$(sqlite3 "$scratch/out/tallygate.db" "SELECT COALESCE(SUM(count), 0) FROM batches")
echo "package_deb: $deb; the unpacked service counted $counted of $truth chickens"
[[ "$counted" == "$truth" ]]
