#!/usr/bin/env bash
# Our gRPC server against libgrpc++ in the same run, both on unix sockets:
#   - resident memory of the idle server after start (goal: under half of libgrpc++'s);
#   - calls per second of RemovePod for an unknown pod, answered with status Unknown and the same
#     text by both, from 8 clients on connections of their own (goal: at least libgrpc++'s rate).
# Ours is Wendle's gRPC side as start-up builds it (schemas, pod registry, WendleService); the
# comparison is a libgrpc++ server with a generic service.
# Usage: bench/grpc/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
clients=${CLIENTS:-8}
seconds=${SECONDS_PER_RUN:-5}
cmake --build "$build" --target bench_grpc_ours bench_grpc_baseline bench_grpc_loadgen >/dev/null

source bench/lib.sh
bench_workdir /tmp/bench-grpc-XXXXXX
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start() {  # name program
  "$2" "$work/$1.sock" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$work/$1.sock" ] && break; sleep 0.05; done
  [ -S "$work/$1.sock" ] || { echo "$1 did not start" >&2; exit 1; }
}

start ours "$build/bench/grpc/bench_grpc_ours"
ours_pid=${pids[-1]}
start base "$build/bench/grpc/bench_grpc_baseline"
base_pid=${pids[-1]}
sleep 2
ours_idle=$(rss_kib "$ours_pid") base_idle=$(rss_kib "$base_pid")
ours_threads=$(threads "$ours_pid") base_threads=$(threads "$base_pid")

method=/wendle.WendleService/RemovePod
request=0a046e6f7065  # RemovePodRequest{pod_uid: "nope"}, a pod never added
# Alternating rounds, so that both see the same load from the rest of the machine; the best of each.
base_rate=0 ours_rate=0 base_ticks=0 ours_ticks=0 base_calls=0 ours_calls=0
for _ in 1 2 3; do
  t0=$(cpu_ticks "$base_pid")
  r=$("$build/bench/grpc/bench_grpc_loadgen" "$work/base.sock" "$method" "$request" "$clients" "$seconds" 2)
  base_ticks=$((base_ticks + $(cpu_ticks "$base_pid") - t0)) base_calls=$((base_calls + r * seconds))
  [ "$r" -gt "$base_rate" ] && base_rate=$r
  t0=$(cpu_ticks "$ours_pid")
  r=$("$build/bench/grpc/bench_grpc_loadgen" "$work/ours.sock" "$method" "$request" "$clients" "$seconds" 2)
  ours_ticks=$((ours_ticks + $(cpu_ticks "$ours_pid") - t0)) ours_calls=$((ours_calls + r * seconds))
  [ "$r" -gt "$ours_rate" ] && ours_rate=$r
done
hz=$(getconf CLK_TCK)
ours_after=$(rss_kib "$ours_pid") base_after=$(rss_kib "$base_pid")

printf 'idle RSS:        ours %6d KiB (%s threads), libgrpc++ %6d KiB (%s threads); ratio %.2f (goal < 0.50)\n' \
  "$ours_idle" "$ours_threads" "$base_idle" "$base_threads" "$(echo "$ours_idle / $base_idle" | bc -l)"
printf 'calls/s (%d cl): ours %6d, libgrpc++ %6d; ratio %.2f (goal >= 1.00)\n' \
  "$clients" "$ours_rate" "$base_rate" "$(echo "$ours_rate / $base_rate" | bc -l)"
printf 'CPU per call:    ours %6.1f us, libgrpc++ %6.1f us\n' \
  "$(echo "$ours_ticks * 1000000 / $hz / $ours_calls" | bc -l)" "$(echo "$base_ticks * 1000000 / $hz / $base_calls" | bc -l)"
printf 'RSS after load:  ours %6d KiB, libgrpc++ %6d KiB\n' "$ours_after" "$base_after"
