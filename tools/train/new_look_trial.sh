#!/bin/bash
# A belt the bundled model has never seen: measures the bundled model on the scene generator's
# "plant" look, fine-tunes it on frames harvested from clips of that look (labelled from the
# generator's truth in place of a person), and measures the new model the same way.
#
#   tools/train/new_look_trial.sh            # everything, about 35 minutes on 2 cores
#   MINUTES=10 STEPS=600 tools/train/new_look_trial.sh
#
# Needs the tools built (tallygate_scenegen, tallygate-harvest, tallygate-eval) and Debian's
# python3-torch, python3-onnx, python3-pil for training. Scratch files go to WORK, the new model
# and the tables to OUT; models/ is not touched. Settings (environment):
#   WORK         scratch folder (default /tmp/tg_new_look; emptied first)
#   OUT          results folder (default <repo>/out/new_look)
#   TRAIN_SEEDS  seeds of the training clips; HELD_SEEDS: the held-out clips (never trained on)
#   EVERY        harvest every N-th frame of a training clip (default 4), plus the frames
#                around each crossing
#   STEPS, MINUTES, BATCH, LR   the fine-tuning run (it stops at whichever comes first)
#   KEEP_STANDARD  standard-look generator frames trained along, so the old look is kept
#                (default 600; 0: none)
#   SKIP_TRAIN=1 measures an existing OUT/plant.onnx again without training
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
WORK=${WORK:-/tmp/tg_new_look}
OUT=${OUT:-$ROOT/out/new_look}
TRAIN_SEEDS=${TRAIN_SEEDS:-"211 212 213 214 215 216 217 218"}
HELD_SEEDS=${HELD_SEEDS:-"901 902 903"}
EVERY=${EVERY:-4}
STEPS=${STEPS:-1500}
MINUTES=${MINUTES:-20}
BATCH=${BATCH:-12}
LR=${LR:-1e-3}
KEEP_STANDARD=${KEEP_STANDARD:-600}
SKIP_TRAIN=${SKIP_TRAIN:-0}

SCENEGEN=$BUILD/tools/scene_gen/tallygate_scenegen
HARVEST=$BUILD/tools/harvest/tallygate-harvest
EVAL=$BUILD/tools/eval/tallygate-eval
BUNDLED=$ROOT/models/tallygate_yolo320.onnx
NEW=$OUT/plant.onnx
for t in "$SCENEGEN" "$HARVEST" "$EVAL"; do
    [ -x "$t" ] || { echo "missing $t: build the tools first" >&2; exit 1; }
done

log() { echo "[$(date +%H:%M:%S)] $*"; }
# Seconds since the trial started, for the times in the summary.
T0=$SECONDS
lap() { echo $((SECONDS - T0)); }

# Clip settings by seed, so that the held-out clips differ from each other and from training:
# mixed gaps, dense gaps with touching pairs, a wobbling belt under changing light, sparse gaps.
clip_options() {
    case $(($1 % 4)) in
        0) echo "--chickens 24 --boards 2 --spacing sparse" ;;
        1) echo "--chickens 20 --boards 2" ;;
        2) echo "--chickens 24 --boards 3 --spacing dense --touching 0.1" ;;
        3) echo "--chickens 20 --boards 2 --speed-wobble 0.2 --light-change 0.1" ;;
    esac
}

# make_clip SEED DIR: DIR/plant_<seed>.mp4, its truth and its per-frame truth labels.
make_clip() {
    # shellcheck disable=SC2046
    "$SCENEGEN" video --look plant --seed "$1" $(clip_options "$1") \
        --out "$2/plant_$1.mp4" --truth "$2/plant_$1.truth.csv" --boxes "$2/boxes" >/dev/null
}

# harvest_clip CLIP BOXES DIR EVERY: the clip's frames as tallygate-harvest picks them, each
# label file then replaced by the generator's truth for that frame.
harvest_clip() {
    "$HARVEST" --source "$1" --out "$3" --every "$4" --model "$BUNDLED" 2>/dev/null | tail -1
    local f
    for f in "$3"/labels/*.txt; do
        cp "$2/$(basename "$f")" "$f"
    done
}

if [ "$SKIP_TRAIN" != 1 ]; then
    rm -rf "$WORK"
fi
mkdir -p "$WORK/train" "$WORK/held" "$OUT"

if [ "$SKIP_TRAIN" != 1 ]; then
    log "held-out clips: $HELD_SEEDS"
    for s in $HELD_SEEDS; do
        make_clip "$s" "$WORK/held"
        harvest_clip "$WORK/held/plant_$s.mp4" "$WORK/held/boxes" "$WORK/held/frames_$s" 10
    done
    # All held-out frames in one folder for the overall table.
    mkdir -p "$WORK/held/all/images" "$WORK/held/all/labels"
    for s in $HELD_SEEDS; do
        ln -sf "$WORK/held/frames_$s"/images/* "$WORK/held/all/images/"
        ln -sf "$WORK/held/frames_$s"/labels/* "$WORK/held/all/labels/"
    done
    # Standard-look stills from seeds nothing was trained on: the old look must not be lost.
    "$SCENEGEN" images --out "$WORK/held/standard" --count 100 --seed 7000 >/dev/null
    log "held-out data ready ($(lap) s)"
fi

# measure NAME MODEL: the detection table on all held-out frames, on the standard look, and
# the count of each held-out clip.
measure() {
    local name=$1 model=$2 s
    "$EVAL" --model "$model" --labels "$WORK/held/all" >"$OUT/${name}_frames.txt" 2>/dev/null || true
    "$EVAL" --model "$model" --labels "$WORK/held/standard" \
        >"$OUT/${name}_standard.txt" 2>/dev/null || true
    for s in $HELD_SEEDS; do
        "$EVAL" --model "$model" --labels "$WORK/held/frames_$s" --clip "$WORK/held/plant_$s.mp4" \
            --truth "$WORK/held/plant_$s.truth.csv" >"$OUT/${name}_clip_$s.txt" 2>/dev/null || true
    done
}

log "before: the bundled model"
measure before "$BUNDLED"
log "before measured ($(lap) s)"

if [ "$SKIP_TRAIN" != 1 ]; then
    log "training clips: $TRAIN_SEEDS"
    data=()
    for s in $TRAIN_SEEDS; do
        make_clip "$s" "$WORK/train"
        harvest_clip "$WORK/train/plant_$s.mp4" "$WORK/train/boxes" "$WORK/train/frames_$s" "$EVERY"
        data+=("$WORK/train/frames_$s")
    done
    if [ "$KEEP_STANDARD" -gt 0 ]; then
        "$SCENEGEN" images --out "$WORK/train/standard" --count "$KEEP_STANDARD" --seed 3 \
            --imgsz 320 --no-png >/dev/null
        data+=("$WORK/train/standard")
    fi
    frames=$(find "$WORK"/train/frames_*/images -name '*.jpg' | wc -l)
    log "harvested $frames training frames ($(lap) s)"
    train_start=$SECONDS
    /usr/bin/python3 "$ROOT/tools/train/train_yolo.py" --data "${data[@]}" \
        --init "$BUNDLED" --names ayam,talenan --imgsz 320 --lr "$LR" --steps "$STEPS" \
        --batch "$BATCH" --minutes "$MINUTES" --checkpoint "$WORK/plant.pt" --out "$NEW" \
        2>&1 | tee "$OUT/train.log" | grep -vE '^step ' || true
    [ -f "$NEW" ] || { echo "training wrote no model" >&2; exit 1; }
    log "trained in $((SECONDS - train_start)) s ($(lap) s)"
fi

log "after: $NEW"
measure after "$NEW"
log "after measured ($(lap) s)"

# The counting check's lines: "<batch> <truth> <counted> <diff>", then "total" and "boards".
batches() { awk -v col="$1" '/^counting check/ {on = 1} on && $1 ~ /^[0-9]+$/ {printf "%s%s", sep, $col; sep = "+"}' "$2"; }
row() { awk -v key="$1" -v col="$2" '/^counting check/ {on = 1} on && $1 == key {print $col}' "$3"; }

# The summary: both models in one table, from the tool's own lines.
{
    echo "| model | set | class | labels | precision | recall | AP50 | AP50-95 |"
    echo "|---|---|---|---|---|---|---|---|"
    for name in before after; do
        for set in frames standard; do
            awk -v m="$name" -v s="$set" '
                $2 ~ /^[0-9]+$/ && NF == 8 && $0 !~ /n\/a/ {
                    printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", m, s == "frames" ? "plant, held-out" : "standard", $1, $3, $5, $6, $7, $8
                }
                $1 == "class" && $2 ~ /^[0-9]+$/ && NF == 9 && $0 !~ /n\/a/ {
                    printf "| %s | %s | %s %s | %s | %s | %s | %s | %s |\n", m, s == "frames" ? "plant, held-out" : "standard", $1, $2, $4, $6, $7, $8, $9
                }' "$OUT/${name}_${set}.txt"
        done
    done
    echo
    echo "| clip | truth (batches) | before | after |"
    echo "|---|---|---|---|"
    for s in $HELD_SEEDS; do
        b=$OUT/before_clip_$s.txt a=$OUT/after_clip_$s.txt
        printf "| plant_%s (%s) | %s = %s, %s boards | %s = %s, %s boards | %s = %s, %s boards |\n" \
            "$s" "$(clip_options "$s")" \
            "$(batches 2 "$b")" "$(row total 2 "$b")" "$(row boards 2 "$b")" \
            "$(batches 3 "$b")" "$(row total 3 "$b")" "$(row boards 3 "$b")" \
            "$(batches 3 "$a")" "$(row total 3 "$a")" "$(row boards 3 "$a")"
    done
} >"$OUT/summary.md"
cat "$OUT/summary.md"
log "done in $(lap) s; details in $OUT"
