#!/usr/bin/env bash
# Builds and runs the tests three times: every test in a plain build and in an AddressSanitizer +
# UBSan build, then the tests labelled "tsan" (modules that start threads or share state between
# them) in a ThreadSanitizer build of only their binaries. Tests labelled "slow" (long real-time
# waits) run in the plain build only.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
bash scripts/deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
cmake --build build-asan -j "$jobs"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread
cmake --build build-tsan -j "$jobs" -t tsan_tests

status=0
echo "== tests (plain build)"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE slow || status=1
echo "== tests of threaded modules (thread sanitizer)"
# ThreadSanitizer cannot map its shadow memory beside some kernels' randomised mappings ("unexpected
# memory mapping"); the tests then run with address randomisation off.
tsan_run=()
probe=$(build-tsan/pkg/devmanager/pkg_devmanager_test --gtest_list_tests 2>&1 || true)
if [[ $probe == *"unexpected memory mapping"* ]]; then
  tsan_run=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1" \
  "${tsan_run[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan -LE slow || status=1
exit $status
