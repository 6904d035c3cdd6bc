#!/usr/bin/env bash
# Runs every benchmark (needs root, like the tests). Each prints its figures as ratios against a
# baseline measured in the same run. Not part of the test run.
#   bench/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash scripts/deps.sh --bench  # the benchmarks' peers that the tests do not need
cmake -S . -B "$build" >/dev/null  # again, to find what was just installed (libgrpc++)
cmake --build "$build" --target pellum bench_serve_loadgen bench_resolve bench_pull bench_logtail bench_json >/dev/null

echo "== serve: idle memory and request rate against nginx (alternating rounds, best of 5)"
bash bench/serve/run.sh "$build"
echo "== resolve: requests and time against skopeo inspect (a process per resolve, and ours in one process)"
bash bench/resolve/run.sh "$build"
echo "== pull: time and peak memory against containerd, stages, tree against umoci unpack"
"$build/bench/pull/bench_pull"
echo "== logtail: 1 GiB of records through the record writer against cut, peak memory"
"$build/bench/logtail/bench_logtail"
echo "== json: peak memory of decoding large bodies and manifests, over the idle service"
"$build/bench/json/bench_json" "$build/cmd/pellum/pellum"
echo "== codec: four messages against libprotobuf as is, like for like and with an arena, also on fresh threads"
bash bench/codec/run.sh "$build"
echo "== grpc: idle memory, call rate and memory after large calls of Wendle's gRPC port against libgrpc++ (callback and sync)"
bash bench/grpc/run.sh "$build"
echo "== conns: threads and memory of Wendle's two ports under idle connections and abandoned calls"
bash bench/conns/run.sh "$build"
echo "== logs: Wendle's container-log route against nginx and the per-record limit, 1 and 16 readers, peak and idle memory"
bash bench/logs/run.sh "$build"
