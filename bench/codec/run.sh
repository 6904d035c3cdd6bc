#!/usr/bin/env bash
# Encode and decode: our generated codec against libprotobuf's generated C++, on four fixtures: an
# AddPodRequest holding a realistic pod of about 8 KiB, a full PodStats (20 containers, 5 volumes,
# 4 network interfaces), a GetPodStatsResponse holding a smaller PodStats, and a RunPodRequest
# around the pod. libprotobuf is measured three ways:
#   as is           the same .proto files, the Kubernetes objects decoded into their full trees;
#   like for like   the Kubernetes objects as bytes, as our codec keeps them, and the Pod read into
#                   a view of what our object layer reads (name, namespace, UID, annotations,
#                   container statuses);
#   + arena         like for like, each decode into a fresh arena over an initial block that the
#                   program keeps (as a server keeps one per worker), large enough for the decode.
# The like-for-like view is proto2 on the lite runtime, as a user minding speed would write it.
# Each decode is also measured on fresh threads, the first decode each thread makes (the median of
# 301 threads, on the caller's CPU), as on a worker started after the idle ones ended: our record
# cache then holds what the ended thread left it; "no record cache" empties that first, as
# when a thread starts while none has ended (libprotobuf keeps nothing of the kind: its row there
# repeats its fresh-thread figures).
# Each program runs ROUNDS times (default 5), alternating; each figure is the best of its runs.
#   bench/codec/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${ROUNDS:-5}
bin=$build/bench/codec
cmake --build "$build" --target bench_codec bench_codec_baseline bench_codec_opaque bench_codec_podstats \
  bench_codec_podstats_baseline bench_codec_tessik bench_codec_tessik_baseline bench_codec_tessik_opaque >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

encode() { protoc -I. -Iprotocols/k8s --encode="$1" "$2"; }
python3 bench/codec/make_pod.py | encode wendle.AddPodRequest protocols/wendle/wendle.proto >"$work/request.bin"
python3 bench/codec/make_podstats.py | encode podstats.PodStats protocols/podstats/generated.proto >"$work/podstats.bin"
python3 bench/codec/make_pod_stats.py | encode tessik.GetPodStatsResponse protocols/tessik/tessik.proto >"$work/answer.bin"
python3 bench/codec/make_run_pod.py | encode tessik.RunPodRequest protocols/tessik/tessik.proto >"$work/run.bin"

# One line per message and program: "<message> <side> <figures...>".
for _ in $(seq "$rounds"); do
  for side in ours baseline opaque; do
    case $side in
      ours) wendle=$bin/bench_codec podstats=$bin/bench_codec_podstats tessik=$bin/bench_codec_tessik ;;
      baseline) wendle=$bin/bench_codec_baseline podstats=$bin/bench_codec_podstats_baseline
        tessik=$bin/bench_codec_tessik_baseline ;;
      # The pod statistics schema holds no Kubernetes object: as is and like for like are one program.
      opaque) wendle=$bin/bench_codec_opaque podstats=$bin/bench_codec_podstats_baseline
        tessik=$bin/bench_codec_tessik_opaque ;;
    esac
    "$wendle" "$work/request.bin" | sed "s/^/AddPodRequest $side /"
    "$podstats" "$work/podstats.bin" | sed "s/^/PodStats $side /"
    "$tessik" "$work/answer.bin" "$work/run.bin" | sed "1s/^/GetPodStatsResponse $side /; 2s/^/RunPodRequest $side /"
  done
done >"$work/figures"

python3 - "$work/figures" <<'PY'
import sys
best = {}
for line in open(sys.argv[1]):
    message, side, *figures = line.split()
    key = (message, side)
    values = [float(f) for f in figures]
    best[key] = values if key not in best else [min(a, b) for a, b in zip(best[key], values)]
print("ns per operation; in brackets libprotobuf's time over ours (above 1.00x: ours is faster)")
# Our row, and libprotobuf's row measured alike (its heap figure, then its arena figure).
rows = [("encode", 0, 0), ("decode", 1, 1), ("decode on a fresh thread", 2, 2), ("fresh thread, no record cache", 3, 2)]
behind = []
for message in ["AddPodRequest", "PodStats", "GetPodStatsResponse", "RunPodRequest"]:
    ours, base, opaque = best[(message, "ours")], best[(message, "baseline")], best[(message, "opaque")]
    print(f"{message} of {int(ours[-1])} bytes:   ours   libprotobuf as is   like for like   like for like + arena")
    for what, k, t in rows:
        row = f"  {what:>29}: {ours[k]:9.1f}"
        for theirs in (base[t], opaque[t], opaque[t + 3]):
            row += f"   {theirs:9.1f} ({theirs / ours[k]:5.2f}x)"
        print(row)
        if k > 0 and opaque[t + 3] < ours[k]:
            behind.append(f"  {message} {what}: libprotobuf like for like with an arena takes "
                          f"{opaque[t + 3] / ours[k]:.2f}x our time")
if behind:
    print("Where our decode is behind libprotobuf like for like with an arena:")
    print("\n".join(behind))
else:
    print("Our decode is at or ahead of libprotobuf like for like with an arena on every row.")
PY
