#!/usr/bin/env bash
# Runs every benchmark (needs root, like the tests). Each prints its figures as ratios against a
# baseline measured in the same run. Not part of the test run.
#   bench/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target pellum serve_loadgen bench_resolve pull_bench logtail_bench json_bench >/dev/null

echo "== serve: idle memory and request rate against nginx"
bash bench/serve/run.sh "$build"
echo "== resolve: requests and time against skopeo inspect"
bash bench/resolve/run.sh "$build"
echo "== pull: time against curl + tar -xzf, peak memory"
"$build/bench/pull/pull_bench"
echo "== logtail: 1 GiB of records through the record writer against cut, peak memory"
"$build/bench/logtail/logtail_bench"
echo "== json: peak memory of decoding large bodies and manifests, over the idle service"
"$build/bench/json/json_bench" "$build/cmd/pellum/pellum"
echo "== codec: AddPodRequest with an 8 KiB pod against libprotobuf"
bash bench/codec/run.sh "$build"
