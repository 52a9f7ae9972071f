#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the service and runs it on the
# bundled demo configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

cmake -S . -B build -DTALLYGATE_BUILD_TESTS=OFF -DTALLYGATE_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)" --target tallygate

mkdir -p out/demo
./build/src/app/tallygate demo/demo.env "$@"
