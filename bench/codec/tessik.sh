#!/usr/bin/env bash
# Encode and decode of the pod-agent schema's largest messages: a GetPodStatsResponse holding a full
# PodStats and a RunPodRequest around a realistic pod of about 8 KiB, our generated codec against
# libprotobuf's generated C++ for the same .proto files, in the same run.
#   bench/codec/tessik.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target bench_codec_tessik bench_codec_tessik_baseline >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
encode() { protoc -I. -Iprotocols/k8s --encode="$1" protocols/tessik/tessik.proto; }
python3 bench/codec/make_pod_stats.py | encode tessik.GetPodStatsResponse >"$work/stats.bin"
python3 bench/codec/make_run_pod.py | encode tessik.RunPodRequest >"$work/run.bin"
"$build/bench/codec/bench_codec_tessik" "$work/stats.bin" "$work/run.bin" >"$work/ours"
"$build/bench/codec/bench_codec_tessik_baseline" "$work/stats.bin" "$work/run.bin" >"$work/base"
paste -d' ' "$work/ours" "$work/base" | awk 'BEGIN { split("GetPodStatsResponse RunPodRequest", name) } {
  printf "%s of %d bytes; ns per operation (ours / libprotobuf)\n", name[NR], $3
  printf "  encode: %8.1f / %8.1f  speed ratio %.2fx\n", $1, $4, $4 / $1
  printf "  decode: %8.1f / %8.1f  speed ratio %.2fx\n", $2, $5, $5 / $2
}'
