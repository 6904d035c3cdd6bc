#!/usr/bin/env bash
# Encode and decode: our generated codec against libprotobuf's generated C++ for the same .proto
# files, in the same run, on two fixtures: an AddPodRequest holding a realistic pod of about 8 KiB,
# and a full PodStats (20 containers, 5 volumes, 4 network interfaces).
#   bench/codec/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target bench_codec bench_codec_baseline bench_codec_podstats bench_codec_podstats_baseline >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compare() {  # name, ours, baseline, fixture
  read -r ours_enc ours_dec bytes < <("$2" "$4")
  read -r base_enc base_dec _ < <("$3" "$4")
  awk -v n="$1" -v b="$bytes" -v oe="$ours_enc" -v od="$ours_dec" -v be="$base_enc" -v bd="$base_dec" 'BEGIN {
    printf "%s of %d bytes; ns per operation (ours / libprotobuf)\n", n, b
    printf "  encode: %8.1f / %8.1f  speed ratio %.2fx\n", oe, be, be / oe
    printf "  decode: %8.1f / %8.1f  speed ratio %.2fx\n", od, bd, bd / od
  }'
}

python3 bench/codec/make_pod.py >"$work/pod.txt"
protoc -I. -Iprotocols/k8s --encode=wendle.AddPodRequest protocols/wendle/wendle.proto <"$work/pod.txt" >"$work/request.bin"
compare "request" "$build/bench/codec/bench_codec" "$build/bench/codec/bench_codec_baseline" "$work/request.bin"

python3 bench/codec/make_podstats.py >"$work/stats.txt"
protoc -I. -Iprotocols/k8s --encode=podstats.PodStats protocols/podstats/generated.proto <"$work/stats.txt" >"$work/stats.bin"
compare "PodStats" "$build/bench/codec/bench_codec_podstats" "$build/bench/codec/bench_codec_podstats_baseline" "$work/stats.bin"
