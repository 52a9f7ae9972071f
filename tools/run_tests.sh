#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything with warnings as errors
# and runs the whole test suite, the demo (its verdict must be PASS) and the
# concurrency tests under ThreadSanitizer, and checks that the service still
# builds for the arm64 board (tools/cross_build_arm64.sh --check).
#
# Both trees are unity builds (CMake puts a target's sources together, a few
# to a compiler run) with line tables only (-g1): the test programs include
# the same heavy headers in every file, and a fresh build takes about 40 % of
# the time it does file by file. A failure still shows file and line in every
# backtrace and sanitizer report. Builds by hand stay file by file, so a
# missing include still shows there. The sanitizer tree is built at the
# lowest priority while the main suite runs, and its tests run as soon as it
# is built: much of the suite's time is spent waiting on live streams and
# timeouts, and the tests themselves are made to pass on a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
phase_start=$SECONDS
phases=()
phase_done() {
    phases+=("$1 $((SECONDS - phase_start)) s")
    phase_start=$SECONDS
}

bash tools/setup.sh
phase_done setup

# The board's build beside everything else, at the lowest priority: the arm64
# tree configures (every library the tree links is in the board's sysroot,
# fetched once per machine and cached outside the clone) and the service
# compiles and links for arm64. Checked at the end.
mkdir -p build
setsid -w bash -c 'nice -n 19 bash tools/cross_build_arm64.sh --check > build/arm64-check.log 2>&1' &
arm64=$!
trap 'kill -- -"$arm64" 2>/dev/null || true' EXIT

jobs=$(nproc)
flags="-O2 -g1 -DNDEBUG"
# The test programs' own sources at -O1: a quarter less compile time, and
# they are not what runs long (the code they test is built as it ships).
# -O1 leaves GCC unsure whether Eigen's inlined members are initialised.
cmake -S . -B build -DCMAKE_UNITY_BUILD=ON -DTALLYGATE_WERROR=ON -DTALLYGATE_TSAN=OFF -DTALLYGATE_BUILD_TESTS=ON \
      -DTALLYGATE_BUILD_BENCH=ON -DTALLYGATE_BUILD_TOOLS=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
      "-DTALLYGATE_TEST_COMPILE_OPTIONS=-O1;-Wno-maybe-uninitialized"
cmake --build build -j"$jobs"
phase_done build

cmake -S . -B build-tsan -DCMAKE_UNITY_BUILD=ON -DTALLYGATE_WERROR=ON -DTALLYGATE_TSAN=ON -DTALLYGATE_BUILD_TESTS=ON \
      -DTALLYGATE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags"
# The sanitizer tier in a session of its own, so a failure below can end it
# with all of its processes: the tree is built at the lowest priority, then
# its tests run at once, one process per test program (tests/CMakeLists.txt
# says why, and which tests it leaves to the main suite), beside whatever of
# the main suite is left. Suppressed: reports about libraries built without
# the sanitizer (see the file).
tsan_script='
if ! nice -n 19 cmake --build build-tsan -j"$1" --target tsan_tests > build-tsan/build.log 2>&1; then
    exit 10
fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan -L tsan --no-tests=error --output-on-failure --timeout 900 \
    -j"$1" > build-tsan/tests.log 2>&1
'
setsid -w bash -c "$tsan_script" tsan "$jobs" &
tsan=$!
trap 'kill -- -"$tsan" 2>/dev/null || true; kill -- -"$arm64" 2>/dev/null || true' EXIT

# ctest starts the longest tests first only once a tree has run them: a fresh
# tree learns the durations measured when the suite last changed shape.
costs=build/Testing/Temporary/CTestCostData.txt
if [[ ! -e $costs ]]; then
    mkdir -p "$(dirname "$costs")"
    cp tests/ctest_costs.txt "$costs"
fi
# One test more than there are cores: about a third of the suite's time is
# spent waiting (streams played in real time, timeouts, services starting),
# which a third test fills; the tests are made to pass on a busy machine.
ctest --test-dir build --no-tests=error --output-on-failure --timeout 900 -j"$((jobs + 1))"
phase_done tests

# The README's main job, judged by its own verdict against the clip's truth.
if ! bash tools/run_demo.sh > build/demo.log 2>&1; then
    tail -n 40 build/demo.log
    echo "run_tests: the demo did not pass (full log: build/demo.log)" >&2
    exit 1
fi
sed -n '/=== Verdict/,$p' build/demo.log
phase_done demo

tsan_rc=0
wait "$tsan" || tsan_rc=$?
trap 'kill -- -"$arm64" 2>/dev/null || true' EXIT
if ((tsan_rc == 10)); then
    tail -n 60 build-tsan/build.log
    echo "run_tests: the ThreadSanitizer build failed (full log: build-tsan/build.log)" >&2
    exit 1
elif ((tsan_rc != 0)); then
    cat build-tsan/tests.log
    echo "run_tests: the ThreadSanitizer tests failed (full log: build-tsan/tests.log)" >&2
    exit 1
fi
sed -n '/tests passed/,$p' build-tsan/tests.log
phase_done "sanitizer tier (rest)"

if ! wait "$arm64"; then
    tail -n 60 build/arm64-check.log
    echo "run_tests: the arm64 build failed (full log: build/arm64-check.log)" >&2
    exit 1
fi
trap - EXIT
tail -n 1 build/arm64-check.log
phase_done "arm64 check (rest)"

echo "run_tests: passed in $((SECONDS - started)) s (${phases[*]/%/;})"
