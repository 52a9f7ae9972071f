#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the service, generates a synthetic
# conveyor clip with known counts, counts it with the bundled model and shows
# what was stored. Extra arguments go to tallygate.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

cmake -S . -B build
cmake --build build -j"$(nproc)" --target tallygate tallygate_scenegen

mkdir -p out/demo
clip=out/demo/conveyor.mp4
if [[ ! -s $clip || ! -s out/demo/conveyor.truth.csv ]]; then
    echo "Generating the demo clip ($clip)..."
    ./build/tools/scene_gen/tallygate_scenegen video --out "$clip" \
        --truth out/demo/conveyor.truth.csv --chickens 24 --boards 2 --seed 2026 --speed 6
fi

# Each demo run starts from an empty day so the figures below are its own.
rm -f out/demo/tallygate.db out/demo/batch_crossings.csv

./build/src/app/tallygate demo/demo.env "$@"

echo
echo "=== Ground truth of the clip ==="
awk -F, '$1 == "crossings" { print "chickens crossing: " $2 ", cutting boards crossing: " $3 }' \
    out/demo/conveyor.truth.csv
# Chickens between boards, in the order they cross the line.
awk -F, '$1 == "object" && $4 >= 0 { print $4, $3 }' out/demo/conveyor.truth.csv | sort -n |
    awk '{ if ($2 == 0) n++; else if (n > 0) { b++; print "batch " b ": " n " chickens"; n = 0 } }
         END { if (n > 0) print "batch " b + 1 ": " n " chickens" }' 
echo
echo "=== Stored batches (out/demo/tallygate.db) ==="
sqlite3 -header -column out/demo/tallygate.db \
    "SELECT counting_date, batch_number, camera_name, count, start_time, end_time FROM batches ORDER BY id;"
echo
echo "=== Daily summary ==="
sqlite3 -header -column out/demo/tallygate.db \
    "SELECT counting_date, camera_name, object_label, total_count, total_batches FROM daily_summaries;"
