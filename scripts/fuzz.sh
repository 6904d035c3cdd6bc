#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (ASan + UBSan + libstdc++ assertions) and runs
# each for a given time. New inputs go to a scratch folder, never into the tree; each target starts
# from its corpus in the tree.
#
#   scripts/fuzz.sh [seconds per target, default 300] [target ...]   (default: every target)
#
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_OUT (scratch folder, default
# /tmp/pellum-fuzz), FUZZ_JOBS (targets run at once, default 3), FUZZ_BUILD_JOBS (default 3).
# Per target: FUZZ_OUT/<target>/{corpus,crashes,log}; a summary line per target at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
seconds=${1:-300}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
out=${FUZZ_OUT:-/tmp/pellum-fuzz}
jobs=${FUZZ_JOBS:-3}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/*/; do
    name=$(basename "$d")
    [ -f "fuzz/$name/${name}_fuzz.cc" ] && targets+=("$name")
  done
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-3}" --target "${targets[@]/#/fuzz_}"

run() {
  local name=$1 dir="$out/$1" seeds
  mkdir -p "$dir/corpus" "$dir/crashes"
  # Relative paths only, from the target's scratch folder: the tar target chroots but keeps its
  # working directory, and libFuzzer reads the seeds and writes what it finds through it.
  seeds=$(realpath --relative-to="$dir" "$src/fuzz/$name/corpus")
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$src/$build/fuzz/$name/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix=crashes/ corpus "$seeds" >log 2>&1) || true
}

active=0
for name in "${targets[@]}"; do
  run "$name" &
  active=$((active + 1))
  if [ "$active" -ge "$jobs" ]; then
    wait -n || true
    active=$((active - 1))
  fi
done
wait

status=0
for name in "${targets[@]}"; do
  log="$out/$name/log"
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  crashes=$(find "$out/$name/crashes" -type f | wc -l)
  echo "$name: ${last:-no progress line} | crashes: $crashes | log: $log"
  [ "$crashes" -eq 0 ] || status=1
done
exit $status
