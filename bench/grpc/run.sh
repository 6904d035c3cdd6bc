#!/usr/bin/env bash
# The shipped Wendle's gRPC port against two libgrpc++ servers in the same run, all on unix sockets
# (Wendle's vsock port mapped to one by the test shim). The peers: the callback API with a generic
# service, and the default synchronous server with the generated service.
#   - resident memory of the idle servers after start (goal: Wendle under half of the smaller
#     peer's);
#   - calls per second of RemovePod for an unknown pod, answered with status Unknown by all, in
#     five shapes: 64 connections with one call in flight each, 64 calls in flight on one
#     connection, one call in flight, and requests of 3.9 MiB on 1 and on 8 connections with one
#     call in flight each. Goal against the faster peer of each shape: at least 1.2 times its rate
#     for small calls and 1.0 times for large ones, with no more server CPU per call;
#   - Wendle's resident memory right after the load and 5 s later (goal: within 20 MiB of idle).
# The servers take turns, ROUNDS rounds per shape (the order rotated every round), so that all see
# the same load from the rest of the machine; a rate is the best round's, with the range of all
# rounds beside it, and CPU per call is the server's CPU time (user and system, all threads) over
# all rounds' calls.
# Usage: bench/grpc/run.sh [BUILD_DIR]   (WENDLE=path measures another build of the program)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${SECONDS_PER_RUN:-3}
rounds=${ROUNDS:-5}
cmake --build "$build" --target wendle test_vsockshim bench_grpc_peer bench_grpc_loadgen >/dev/null
wendle=${WENDLE:-$build/cmd/wendle/wendle}

source bench/lib.sh
bench_workdir /tmp/bench-grpc-XXXXXX
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
declare -A pid sock
names=(ours cb sync)
declare -A label=([ours]=Wendle [cb]="libgrpc++ callback" [sync]="libgrpc++ sync")

LD_PRELOAD="$(readlink -f "$build/test/vsockshim/libtest_vsockshim.so")" VSOCK_SHIM_DIR="$work" \
  "$wendle" 2>/dev/null &
pids+=($!) pid[ours]=$! sock[ours]=$work/vsock-1143.sock
"$build/bench/grpc/bench_grpc_peer" callback "$work/cb.sock" 2>/dev/null &
pids+=($!) pid[cb]=$! sock[cb]=$work/cb.sock
"$build/bench/grpc/bench_grpc_peer" sync "$work/sync.sock" 2>/dev/null &
pids+=($!) pid[sync]=$! sock[sync]=$work/sync.sock
for n in "${names[@]}"; do wait_sock "${sock[$n]}"; done
sleep 2
declare -A idle
for n in "${names[@]}"; do idle[$n]=$(rss_kib "${pid[$n]}"); done
smaller=cb
[ "${idle[sync]}" -lt "${idle[cb]}" ] && smaller=sync
printf 'idle RSS:   Wendle %6d KiB (%s threads), libgrpc++ callback %6d KiB (%s threads), sync %6d KiB (%s threads)\n' \
  "${idle[ours]}" "$(threads "${pid[ours]}")" "${idle[cb]}" "$(threads "${pid[cb]}")" "${idle[sync]}" \
  "$(threads "${pid[sync]}")"
printf '  ratio to the smaller peer %.2f (goal < 0.50): %s\n' "$(echo "${idle[ours]} / ${idle[$smaller]}" | bc -l)" \
  "$( [ $((idle[ours] * 2)) -lt "${idle[$smaller]}" ] && echo met || echo MISSED)"

method=/wendle.WendleService/RemovePod
small=0a046e6f7065  # RemovePodRequest{pod_uid: "nope"}, a pod never added
# RemovePodRequest with a pod_uid of 3.9 MiB, just under the 4 MiB message limit of all servers.
python3 -c 'import sys
n = 39 * 2**20 // 10
v = bytearray()
while True:
    v.append((n & 0x7f) | (0x80 if n >> 7 else 0)); n >>= 7
    if not n: break
sys.stdout.buffer.write(b"\x0a" + bytes(v) + b"u" * (39 * 2**20 // 10))' >"$work/large.bin"
large=@$work/large.bin

# One round of one server: appends the rate to rates[name] and adds to ticks[name], calls[name].
declare -A rates ticks calls
round() {  # name conns streams request
  local t0 r
  t0=$(cpu_ticks "${pid[$1]}")
  r=$("$build/bench/grpc/bench_grpc_loadgen" "${sock[$1]}" "$method" "$4" "$2" "$3" "$seconds" 2)
  ticks[$1]=$((${ticks[$1]:-0} + $(cpu_ticks "${pid[$1]}") - t0))
  calls[$1]=$(echo "${calls[$1]:-0} + $r * $seconds" | bc)
  rates[$1]="${rates[$1]:-} $r"
}
best() { tr ' ' '\n' <<<"$1" | sort -n | tail -1; }
worst() { tr ' ' '\n' <<<"$1" | grep . | sort -n | head -1; }
us_per_call() { echo "${ticks[$1]} * 1000000 / $hz / ${calls[$1]}" | bc -l; }

for shape in "64 1 small 1.2 64 connections, 1 call in flight each" "1 64 small 1.2 1 connection, 64 calls in flight" \
  "1 1 small 1.2 1 call in flight" "1 1 large 1.0 3.9 MiB requests, 1 connection" \
  "8 1 large 1.0 3.9 MiB requests, 8 connections, 1 call in flight each"; do
  read -r conns streams size goal text <<<"$shape"
  request=$small
  [ "$size" = large ] && request=$large
  rates=() ticks=() calls=()
  for i in $(seq "$rounds"); do
    for k in 0 1 2; do round "${names[(i + k) % 3]}" "$conns" "$streams" "$request"; done
  done
  peer=cb
  [ "$(best "${rates[sync]}")" -gt "$(best "${rates[cb]}")" ] && peer=sync
  ob=$(best "${rates[ours]}") pb=$(best "${rates[$peer]}")
  ratio=$(echo "$ob / $pb" | bc -l) ocpu=$(us_per_call ours) pcpu=$(us_per_call "$peer")
  verdict=met
  if [ "$(echo "$ratio < $goal || $ocpu > $pcpu" | bc -l)" = 1 ]; then verdict=MISSED; fi
  printf '%s:\n' "$text"
  for n in "${names[@]}"; do
    printf '  %-19s %6d calls/s (%d-%d), %8.1f us CPU/call\n' "${label[$n]}" "$(best "${rates[$n]}")" \
      "$(worst "${rates[$n]}")" "$(best "${rates[$n]}")" "$(us_per_call "$n")"
  done
  printf '  against the faster peer (%s): calls/s ratio %.2f, CPU/call ratio %.2f\n' "${label[$peer]}" "$ratio" \
    "$(echo "$ocpu / $pcpu" | bc -l)"
  printf '  goal: calls/s >= %sx the faster peer with CPU per call at or below it: %s\n' "$goal" "$verdict"
done

now=$(rss_kib "${pid[ours]}")
sleep 5
later=$(rss_kib "${pid[ours]}")
printf 'Wendle RSS: idle %d KiB, peak %d KiB, at the end of the load %d KiB, 5 s later %d KiB (goal: within 20 MiB of idle): %s\n' \
  "${idle[ours]}" "$(hwm_kib "${pid[ours]}")" "$now" "$later" \
  "$( [ $((later - idle[ours])) -le 20480 ] && echo met || echo MISSED)"
