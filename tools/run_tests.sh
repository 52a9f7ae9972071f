#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything with warnings as errors
# and runs the whole test suite, then the demo (its verdict must be PASS), then
# the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

jobs=$(nproc)
cmake -S . -B build -DTALLYGATE_WERROR=ON -DTALLYGATE_TSAN=OFF -DTALLYGATE_BUILD_TESTS=ON \
      -DTALLYGATE_BUILD_BENCH=ON -DTALLYGATE_BUILD_TOOLS=ON
cmake --build build -j"$jobs"
ctest --test-dir build --no-tests=error --output-on-failure --timeout 900 -j"$jobs"

# The README's main job, judged by its own verdict against the clip's truth.
mkdir -p build
if ! bash tools/run_demo.sh > build/demo.log 2>&1; then
    tail -n 40 build/demo.log
    echo "run_tests: the demo did not pass (full log: build/demo.log)" >&2
    exit 1
fi
sed -n '/=== Verdict/,$p' build/demo.log

cmake -S . -B build-tsan -DTALLYGATE_WERROR=ON -DTALLYGATE_TSAN=ON -DTALLYGATE_BUILD_TESTS=ON \
      -DTALLYGATE_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target tsan_tests
# Suppressed: reports about libraries built without the sanitizer (see the file).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan -L tsan --no-tests=error --output-on-failure --timeout 900 -j"$jobs"
