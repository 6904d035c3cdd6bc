#!/usr/bin/env bash
# Threads and resident memory of Wendle's two ports under idle connections and abandoned calls,
# and after they close (see conns.cc). Wendle runs with its vsock ports mapped to unix sockets.
# Usage: bench/conns/run.sh [BUILD_DIR [bursts]]   (bursts: only the shapes of many wake-ups at once)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target bench_conns wendle test_vsockshim >/dev/null

source bench/lib.sh
bench_workdir /tmp/bench-conns-XXXXXX
ulimit -n 65536 2>/dev/null || true  # 5,000 connections on each side
LD_PRELOAD="$(readlink -f "$build/test/vsockshim/libtest_vsockshim.so")" VSOCK_SHIM_DIR="$work" \
  "$build/cmd/wendle/wendle" 2>/dev/null &
pids+=($!)
wait_sock "$work/vsock-1143.sock"
wait_sock "$work/vsock-1144.sock"
sleep 1
"$build/bench/conns/bench_conns" "${pids[-1]}" "$work/vsock-1143.sock" "$work/vsock-1144.sock" ${2:-}
