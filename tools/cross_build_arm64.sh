#!/usr/bin/env bash
# Cross-builds the service for the arm64 board on an x86_64 Debian 12 machine:
# Debian's cross toolchain, and an arm64 tree of the libraries the service
# links (Debian's own arm64 packages, unpacked into a cache outside the
# checkout and never run). Builds the service, its tools and the board back
# end's check, then runs the arm64 binaries under qemu: the version line, the
# configuration check of the example, and a short generated clip counted end
# to end.
#   bash tools/cross_build_arm64.sh          # out/build-arm64/src/app/tallygate
#   bash tools/cross_build_arm64.sh --check  # configure, build the service only
# --check is what the test command runs beside the suite: the arm64 tree
# configures (every library found for arm64) and the service compiles and
# links for the board. The board's package is built on the board itself
# (tools/package_deb.sh): its library dependencies are read from the
# installed arm64 packages. The first run downloads about 250 MB of packages
# into ${XDG_CACHE_HOME:-~/.cache}/tallygate (or $TALLYGATE_ARM64_SYSROOT);
# later runs, from any clone, reuse the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
check_only=false
case "${1:-}" in
    --check) check_only=true ;;
    "") ;;
    *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
host_packages=(g++-aarch64-linux-gnu mmdebstrap cmake pkg-config)
$check_only || host_packages+=(qemu-user-static dpkg-dev)
missing=()
for p in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cache=${XDG_CACHE_HOME:-$HOME/.cache}/tallygate
sysroot=${TALLYGATE_ARM64_SYSROOT:-$cache/sysroot-arm64}
# Every library the tree links, the collector's PostgreSQL client included:
# configure fails on the first one missing.
board_packages=libopencv-dev,libsqlite3-dev,libeigen3-dev,nlohmann-json3-dev,libsystemd-dev
board_packages+=,libmosquitto-dev,libcpp-httplib-dev,libpq-dev,libgstreamer-plugins-base1.0-dev
mkdir -p "$(dirname "$sysroot")"
# One run makes the tree while any other waits for it.
exec 9>"$sysroot.lock"
flock 9
# The tree is made again when the list of packages changes. It is made beside
# its place and moved there whole, so an interrupted run leaves no half tree.
if [[ "$(cat "$sysroot/.complete" 2>/dev/null)" != "$board_packages" ]]; then
    rm -rf "$sysroot" "$sysroot.new"
    # Unpacked only: nothing of the tree is executed, so no emulation is needed.
    mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    $SUDO mmdebstrap --quiet --variant=extract --architectures=arm64 \
        --include="$board_packages" bookworm "$sysroot.new" ${mirror:+"$mirror"}
    # Absolute links inside the tree would point at the host's files: make
    # them relative to the tree.
    find "$sysroot.new" -type l -lname '/*' | while read -r link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot.new$target")" "$link"
    done
    # BLAS and LAPACK (OpenCV's dependencies) are reached through links that
    # the alternatives system makes when a package is configured; unpacked
    # only, the tree has to get them here.
    for lib in blas/libblas.so.3 lapack/liblapack.so.3; do
        ln -sfn "$lib" "$sysroot.new/usr/lib/aarch64-linux-gnu/$(basename "$lib")"
    done
    echo "$board_packages" > "$sysroot.new/.complete"
    mv "$sysroot.new" "$sysroot"
fi
exec 9>&-

build=$root/out/build-arm64
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
      -DTALLYGATE_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DTALLYGATE_WERROR=ON \
      -DTALLYGATE_BUILD_TESTS=OFF -DTALLYGATE_BUILD_BENCH=OFF -DTALLYGATE_BUILD_TOOLS=ON \
      -DCMAKE_UNITY_BUILD=ON >/dev/null
if $check_only; then
    cmake --build "$build" -j"$(nproc)" --target tallygate
    echo "cross_build_arm64: $build/src/app/tallygate configured, compiled and linked for arm64"
    exit 0
fi
cmake --build "$build" -j"$(nproc)"
file "$build/src/app/tallygate" 2>/dev/null || true

# The arm64 binaries at work, emulated: the generator makes a small belt, the
# service checks the example configuration and counts the belt.
arm64=(qemu-aarch64-static -L "$sysroot")
"${arm64[@]}" "$build/src/app/tallygate" --version
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"${arm64[@]}" "$build/tools/scene_gen/tallygate_scenegen" video --out "$scratch/belt.mp4" \
    --truth "$scratch/belt.csv" --chickens 3 --boards 1 --seed 5 --width 640 --height 360 >/dev/null
truth=$("${arm64[@]}" "$build/tools/scene_gen/tallygate_scenegen" truth "$scratch/belt.csv" |
    awk '$1 == "chickens" { print $2 }')
{
    cat packaging/tallygate.env.example
    echo "SOURCE=$scratch/belt.mp4"
    echo "MODEL_PATH=$root/models/tallygate_yolo320.onnx"
    echo "OUTPUT_DIR=$scratch/out"
    echo "SHM_DIR=$scratch/shm"
    echo "LIVE_STREAM_FRAME_PATH=$scratch/shm/live.jpg"
    echo "MIN_OBJECT_PER_BATCH=1"
    echo "MIN_DURATION_PER_BATCH=0"
} > "$scratch/line1.env"
env -u ENV_FILE "${arm64[@]}" "$build/src/app/tallygate" --check-config "$scratch/line1.env" >/dev/null
env -u ENV_FILE -u NOTIFY_SOCKET "${arm64[@]}" "$build/src/app/tallygate" "$scratch/line1.env" \
    > "$scratch/run.log" 2>&1 || { tail -20 "$scratch/run.log"; exit 1; }
counted=$(grep -c "| count: " "$scratch/run.log" || true)
echo "cross_build_arm64: $build/src/app/tallygate counted $counted of $truth chickens under qemu"
[[ "$counted" == "$truth" ]]
