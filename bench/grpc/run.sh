#!/usr/bin/env bash
# Our gRPC server against libgrpc++ in the same run, both on unix sockets:
#   - resident memory of the idle server after start (goal: under half of libgrpc++'s);
#   - calls per second of RemovePod for an unknown pod, answered with status Unknown and the same
#     text by both, in three shapes: 64 connections with one call in flight each, 64 calls in
#     flight on one connection, and one call in flight (goal: at least 1.2 times libgrpc++'s rate,
#     with no more server CPU per call than libgrpc++).
# Ours is Wendle's gRPC side as start-up builds it (schemas, pod registry, WendleService); the
# comparison is a libgrpc++ server with a generic service. The two servers take turns, ROUNDS
# rounds per shape (the order swapped every round), so that both see the same load from the rest
# of the machine; a rate is the best round's, with the range of all rounds beside it, and CPU per
# call is the server's CPU time (user and system, all threads) over all rounds' calls.
# Usage: bench/grpc/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${SECONDS_PER_RUN:-3}
rounds=${ROUNDS:-5}
cmake --build "$build" --target bench_grpc_ours bench_grpc_baseline bench_grpc_loadgen >/dev/null

source bench/lib.sh
bench_workdir /tmp/bench-grpc-XXXXXX
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

start() {  # name program
  "$2" "$work/$1.sock" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$work/$1.sock" ] && break; sleep 0.05; done
  [ -S "$work/$1.sock" ] || { echo "$1 did not start" >&2; exit 1; }
}

start ours "$build/bench/grpc/bench_grpc_ours"
declare -A pid=([ours]=${pids[-1]})
start base "$build/bench/grpc/bench_grpc_baseline"
pid[base]=${pids[-1]}
sleep 2
ours_idle=$(rss_kib "${pid[ours]}") base_idle=$(rss_kib "${pid[base]}")
ours_threads=$(threads "${pid[ours]}") base_threads=$(threads "${pid[base]}")
printf 'idle RSS:   ours %6d KiB (%s threads), libgrpc++ %6d KiB (%s threads); ratio %.2f (goal < 0.50): %s\n' \
  "$ours_idle" "$ours_threads" "$base_idle" "$base_threads" "$(echo "$ours_idle / $base_idle" | bc -l)" \
  "$( [ $((ours_idle * 2)) -lt "$base_idle" ] && echo met || echo MISSED)"

method=/wendle.WendleService/RemovePod
request=0a046e6f7065  # RemovePodRequest{pod_uid: "nope"}, a pod never added

# One round of one server: appends the rate to rates[name] and adds to ticks[name], calls[name].
declare -A rates ticks calls
round() {  # name conns streams
  local t0 r
  t0=$(cpu_ticks "${pid[$1]}")
  r=$("$build/bench/grpc/bench_grpc_loadgen" "$work/$1.sock" "$method" "$request" "$2" "$3" "$seconds" 2)
  ticks[$1]=$((${ticks[$1]:-0} + $(cpu_ticks "${pid[$1]}") - t0))
  calls[$1]=$(echo "${calls[$1]:-0} + $r * $seconds" | bc)
  rates[$1]="${rates[$1]:-} $r"
}
best() { tr ' ' '\n' <<<"$1" | sort -n | tail -1; }
worst() { tr ' ' '\n' <<<"$1" | grep . | sort -n | head -1; }
us_per_call() { echo "${ticks[$1]} * 1000000 / $hz / ${calls[$1]}" | bc -l; }

for shape in "64 1 64 connections, 1 call in flight each" "1 64 1 connection, 64 calls in flight" \
  "1 1 1 call in flight"; do
  read -r conns streams label <<<"$shape"
  rates=() ticks=() calls=()
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) -eq 1 ]; then order="base ours"; else order="ours base"; fi
    for name in $order; do round "$name" "$conns" "$streams"; done
  done
  ob=$(best "${rates[ours]}") bb=$(best "${rates[base]}")
  ratio=$(echo "$ob / $bb" | bc -l) ocpu=$(us_per_call ours) bcpu=$(us_per_call base)
  verdict=met
  if [ "$(echo "$ratio < 1.2 || $ocpu > $bcpu" | bc -l)" = 1 ]; then verdict=MISSED; fi
  printf '%s:\n' "$label"
  printf '  calls/s  ours %6d (%d-%d), libgrpc++ %6d (%d-%d); ratio %.2f\n' "$ob" "$(worst "${rates[ours]}")" "$ob" \
    "$bb" "$(worst "${rates[base]}")" "$bb" "$ratio"
  printf '  CPU/call ours %6.1f us, libgrpc++ %6.1f us; ratio %.2f\n' "$ocpu" "$bcpu" "$(echo "$ocpu / $bcpu" | bc -l)"
  printf '  goal: calls/s >= 1.2x libgrpc++ with CPU per call at or below it: %s\n' "$verdict"
done

printf 'RSS after load:  ours %6d KiB, libgrpc++ %6d KiB\n' "$(rss_kib "${pid[ours]}")" "$(rss_kib "${pid[base]}")"
