#!/usr/bin/env bash
# Encode and decode of an AddPodRequest holding a realistic pod of about 8 KiB: our generated codec
# against libprotobuf's generated C++ for the same .proto files, in the same run.
#   bench/codec/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target codec_bench codec_baseline >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/codec/make_pod.py >"$work/pod.txt"
protoc -I. -Iprotocols/k8s --encode=wendle.AddPodRequest protocols/wendle/wendle.proto <"$work/pod.txt" >"$work/request.bin"
read -r ours_enc ours_dec bytes < <("$build/bench/codec/codec_bench" "$work/request.bin")
read -r base_enc base_dec _ < <("$build/bench/codec/codec_baseline" "$work/request.bin")
awk -v b="$bytes" -v oe="$ours_enc" -v od="$ours_dec" -v be="$base_enc" -v bd="$base_dec" 'BEGIN {
  printf "request of %d bytes; ns per operation (ours / libprotobuf)\n", b
  printf "  encode: %8.1f / %8.1f  speed ratio %.2fx\n", oe, be, be / oe
  printf "  decode: %8.1f / %8.1f  speed ratio %.2fx\n", od, bd, bd / od
}'
