#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the service, generates a synthetic
# conveyor clip with known counts, counts it with the bundled model and
# compares the stored batches with the clip's ground truth, batch by batch.
# Ends with "demo: PASS" (exit 0) or "demo: FAIL" (exit 1). Extra arguments go
# to tallygate (for example --realtime to watch it at the camera's pace).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

cmake -S . -B build
cmake --build build -j"$(nproc)" --target tallygate tallygate_scenegen tallygate_report

# A 10 fps camera over a belt carrying 24 chickens in three groups of 8, each
# group closed by a cutting board; the boards pass about 46 s of video apart,
# well outside the default 30 s window in which a second board is ignored.
mkdir -p out/demo
clip=out/demo/conveyor.mp4
truth=out/demo/conveyor.truth.csv
gen_args=(--chickens 24 --boards 2 --seed 2026 --speed 4 --fps 10)
if [[ ! -s $clip || ! -s $truth || "$(cat out/demo/conveyor.args 2>/dev/null)" != "${gen_args[*]}" ]]; then
    echo "Generating the demo clip ($clip)..."
    ./build/tools/scene_gen/tallygate_scenegen video --out "$clip" --truth "$truth" "${gen_args[@]}"
    echo "${gen_args[*]}" > out/demo/conveyor.args
fi

# Each demo run starts from an empty day so the figures below are its own.
rm -f out/demo/tallygate.db out/demo/batch_crossings.csv

# A file is counted on its own video time from the moment the run starts, so
# the clip's three minutes would reach the day's cutoff (20:00) when the demo
# runs just before it and split a batch at the day change; then the demo moves
# the cutoff to the other end of the day.
now_min=$((10#$(date +%H) * 60 + 10#$(date +%M)))
if ((now_min >= 19 * 60 + 50 && now_min < 20 * 60)); then
    export DAILY_CUTOFF_TIME=08:00
fi
./build/src/app/tallygate demo/demo.env "$@"

echo
echo "=== Stored batches (out/demo/tallygate.db) ==="
sqlite3 -header -column out/demo/tallygate.db \
    "SELECT counting_date, batch_number, camera_name, count, start_time, end_time FROM batches ORDER BY id;"
echo
echo "=== Daily summary ==="
sqlite3 -header -column out/demo/tallygate.db \
    "SELECT counting_date, camera_name, object_label, total_count, total_batches FROM daily_summaries;"

# Chickens between boards, in the order they cross the line: what each batch must hold.
mapfile -t expected < <(
    ./build/tools/scene_gen/tallygate_scenegen truth "$truth" | awk '$1 == "batch" { print $3 }')
mapfile -t stored < <(sqlite3 out/demo/tallygate.db "SELECT count FROM batches ORDER BY id;")

echo
echo "=== Verdict: ground truth vs stored, per batch ==="
verdict=PASS
rows=$(( ${#expected[@]} > ${#stored[@]} ? ${#expected[@]} : ${#stored[@]} ))
printf '%-6s %-6s %-6s\n' batch truth stored
for ((i = 0; i < rows; i++)); do
    t=${expected[i]:--}
    s=${stored[i]:--}
    [[ $t == "$s" ]] || verdict=FAIL
    printf '%-6s %-6s %-6s\n' $((i + 1)) "$t" "$s"
done
((rows > 0)) || verdict=FAIL
echo "demo: $verdict"
[[ $verdict == PASS ]]
