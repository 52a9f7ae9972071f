#!/usr/bin/env bash
# Builds the Debian packages in build-deb/: tallygate (a release build of the
# service, the plant collector and the plant's tools, no tests) and
# tallygate-train (the training script, for the machine that trains, with
# torch as its dependency). Lists the first, unpacks it
# into a scratch root, checks the collector's example configuration and
# counts a generated clip with the unpacked binary, model and example
# configuration. Prints the package paths; exit 1 when anything is missing or
# the count is wrong. Install with: apt-get install ./build-deb/tallygate_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
build=build-deb
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALLYGATE_WERROR=ON \
      -DTALLYGATE_BUILD_TESTS=OFF -DTALLYGATE_BUILD_BENCH=OFF -DTALLYGATE_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/tallygate_*.deb "$build"/tallygate-train_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/tallygate_*.deb)

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tallygate ./usr/bin/tallygate-report ./usr/share/tallygate/tallygate_yolo320.onnx \
         ./usr/share/tallygate/tallygate_yolo640.onnx \
         ./etc/tallygate/tallygate.env.example ./usr/lib/systemd/system/tallygate@.service \
         ./usr/bin/tallygate-collector ./etc/tallygate/tallygate-collector.env.example \
         ./usr/lib/systemd/system/tallygate-collector.service ./usr/lib/tmpfiles.d/tallygate.conf \
         ./usr/bin/tallygate-recount ./usr/bin/tallygate-harvest ./usr/bin/tallygate-eval \
         ./usr/share/tallygate/prometheus/tallygate-alerts.yml \
         ./usr/share/tallygate/prometheus/tallygate-alerts.test.yml \
         ./usr/share/tallygate/prometheus/tallygate-scrape.yml; do
    grep -q " $f\$" <<<"$contents" || { echo "package_deb: $f missing from $deb" >&2; exit 1; }
done
if grep -q "tallygate-train" <<<"$contents"; then
    echo "package_deb: the training script belongs in tallygate-train, not $deb" >&2
    exit 1
fi
dpkg-deb -I "$deb" postinst >/dev/null
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

# tallygate-train: the install component "train" as a package of its own,
# for any architecture (a Python script), with what the script imports.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --component train --prefix "$stage/usr" >/dev/null
mkdir -p "$stage/DEBIAN"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: tallygate-train
Version: $(dpkg-deb -f "$deb" Version)
Architecture: all
Maintainer: $(dpkg-deb -f "$deb" Maintainer)
Section: misc
Priority: optional
Depends: python3, python3-numpy, python3-torch, python3-onnx, python3-pil, python3-yaml
Recommends: tallygate
Description: trains Tallygate's chicken and cutting-board detector
 tallygate-train trains a detection model from labelled YOLO folders (for
 example tallygate-harvest's frames after labelling), starting from a
 bundled or earlier model, and exports it as ONNX for the counting service.
CONTROL
train_deb="$build/tallygate-train_$(dpkg-deb -f "$deb" Version)_all.deb"
dpkg-deb --root-owner-group --build "$stage" "$train_deb" >/dev/null
dpkg-deb -c "$train_deb" | grep -q ' ./usr/bin/tallygate-train$' ||
    { echo "package_deb: tallygate-train missing from $train_deb" >&2; exit 1; }
echo "package_deb: $train_deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$stage"' EXIT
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
# The plant's collector: its example configuration passes its own check
# (the file alone: no PostgreSQL or broker here).
"$scratch/root/usr/bin/tallygate-collector" --check-config --no-connect \
    "$scratch/root/etc/tallygate/tallygate-collector.env.example" >/dev/null
env -u ENV_FILE -u NOTIFY_SOCKET "$scratch/root/usr/bin/tallygate" "$scratch/line1.env" \
    > "$scratch/run.log" 2>&1 || { tail -20 "$scratch/run.log"; exit 1; }
counted=$(sqlite3 "$scratch/out/tallygate.db" "SELECT COALESCE(SUM(count), 0) FROM batches")
echo "package_deb: $deb; the unpacked service counted $counted of $truth chickens"
[[ "$counted" == "$truth" ]]
