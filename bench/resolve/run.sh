#!/usr/bin/env bash
# Resolves a 20-layer image (schema 2: the uncompressed layer sizes are not given) against a
# local docker-registry with our client and with `skopeo inspect`, in the same run, and prints
# the time and request ratios. The registry's access log counts the requests of both.
# What each time includes: `skopeo inspect` is a process per resolve (its start, its set-up and the
# resolve). Ours is measured twice: a process per resolve as well (like for like), and all
# resolves in one process started once (as in the service, which stays up; a fresh registry
# client per resolve, as the service makes one per request).
#   bench/resolve/run.sh [build dir] [iterations]
set -euo pipefail
build=${1:-build}
iters=${2:-20}
bin="$build/bench/resolve/bench_resolve"
[ -x "$bin" ] || { echo "build $bin first (cmake --build $build --target bench_resolve)" >&2; exit 1; }

work=$(mktemp -d "/tmp/bench-resolve-$$-XXXXXX")
reg_pid=""
cleanup() { [ -n "$reg_pid" ] && kill "$reg_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/config.yml" <<CFG
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: $work/data
http:
  addr: 127.0.0.1:$port
CFG
docker-registry serve "$work/config.yml" > "$work/registry.log" 2>&1 &
reg_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/v2/" >/dev/null && break; sleep 0.1; done

# 20 layers of 64 KiB of incompressible data each, built by umoci and pushed by skopeo.
umoci init --layout "$work/layout" >/dev/null
umoci new --image "$work/layout:bench" >/dev/null
for i in $(seq 20); do
  umoci unpack --image "$work/layout:bench" "$work/bundle" >/dev/null
  head -c 65536 /dev/urandom > "$work/bundle/rootfs/layer-$i"
  umoci repack --image "$work/layout:bench" "$work/bundle" >/dev/null
  rm -rf "$work/bundle"
done
umoci config --image "$work/layout:bench" --architecture amd64 --os linux --config.cmd /bin/sh >/dev/null
skopeo copy --quiet --dest-tls-verify=false --format v2s2 "oci:$work/layout:bench" "docker://127.0.0.1:$port/bench/img:v1"
ref="127.0.0.1:$port/bench/img:v1"

count() { grep -c 'response completed' "$work/registry.log" || true; }

c0=$(count)
t0=$(date +%s.%N)
ours=$("$bin" "$ref" "$iters")
t1=$(date +%s.%N)
c1=$(count)
for _ in $(seq "$iters"); do "$bin" "$ref" 1 >/dev/null; done
t2=$(date +%s.%N)
c2=$(count)
for _ in $(seq "$iters"); do skopeo inspect --tls-verify=false "docker://$ref" >/dev/null; done
t3=$(date +%s.%N)
c3=$(count)

python3 - "$iters" "$t0" "$t1" "$t2" "$t3" "$c0" "$c1" "$c2" "$c3" "$ours" <<'PY'
import sys
n = int(sys.argv[1]); t0, t1, t2, t3 = map(float, sys.argv[2:6]); c0, c1, c2, c3 = map(int, sys.argv[6:10])
once_ms = (t1 - t0) * 1000 / n
each_ms = (t2 - t1) * 1000 / n
skopeo_ms = (t3 - t2) * 1000 / n
ours_req = (c1 - c0) / n
each_req = (c2 - c1) / n
skopeo_req = (c3 - c2) / n
print(f"our client: {sys.argv[10]}")
print(f"per resolve, a process each (start, set-up, resolve): ours {each_ms:.1f} ms, skopeo inspect {skopeo_ms:.1f} ms;"
      f" time ratio ours/skopeo = {each_ms / skopeo_ms:.2f}")
print(f"per resolve, ours in one process started once for all {n} (as in the service): {once_ms:.1f} ms;"
      f" time ratio to skopeo's process per resolve = {once_ms / skopeo_ms:.2f}")
print(f"registry requests per resolve: ours {ours_req:.1f} (a process each: {each_req:.1f}), skopeo inspect {skopeo_req:.1f}; ratio = {ours_req / skopeo_req:.2f}")
print("required by the resolution steps for 20 gzip layers of known blob size: 1 HEAD + 1 manifest + 1 config + 20 trailer reads = 23")
PY
