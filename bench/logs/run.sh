#!/usr/bin/env bash
# The real Wendle's container-log route (needs root: a loop device and mounts) in the same run
# against two peers that read the same files:
#   - nginx sending the chain's five files as static files with sendfile, as a performance-minded
#     user serves files that need no handling per record;
#   - the per-record limit (bench_logs limit): a minimal server that reads the chain and sends each
#     record as a chunk of its own in one write. The route must do the same (every record leaves
#     as a chunk of its own, flushed at once), so this bounds what it can reach.
# Measured: one reader of a 1 GiB log (five rotated files of 100-byte records), without and with
# time stamps, and 16 concurrent readers of a 64 MiB log; Wendle's peak resident memory after a
# 16 MiB log, the 1 GiB log and the readers; Wendle's idle resident memory against Pellum's.
# The logs lie on an xfs disk (a loop device over a file in memory) that Wendle mounts itself when
# the pod is added, as in a pod VM; the peers read the same disk mounted once more outside.
# Times are the best of three alternating rounds; ratios are throughput ratios (peer time over
# Wendle's time: above 1 means Wendle is faster).
# Usage: bench/logs/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
big_mib=${BIG_MIB:-1024}
conc_mib=${CONC_MIB:-64}
readers=${READERS:-16}
rounds=${ROUNDS:-3}

source bench/lib.sh
ensure_nginx
cmake --build "$build" --target bench_logs wendle pellum test_vsockshim >/dev/null
bench="$build/bench/logs/bench_logs"

# Not below /dev, which Wendle's namespace replaces: its sockets are made here.
bench_workdir /tmp/bench-logs-XXXXXX
chmod 755 "$work"  # nginx workers read the files as another user

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
minimum() { awk -v a="$1" -v b="$2" 'BEGIN{print (a == "" || b < a) ? b : a}'; }

# The pod's disk, in memory so that the servers are measured, not a disk.
image=$(mktemp /dev/shm/bench-logs-disk-XXXXXX)
undo+=("rm -f $image")
truncate -s $(( (big_mib + conc_mib + 16) * 5 / 4 + 512 ))M "$image"
loop=$(losetup -f --show "$image")
undo+=("losetup -d $loop")
mkfs.xfs -q "$loop"
mkdir "$work/disk"
mount "$loop" "$work/disk"
undo+=("umount $work/disk")
logs="$work/disk/logs"
for c in big small conc; do mkdir -p "$logs/$c/0"; done
"$bench" gen "$logs/big/0" "$big_mib"
"$bench" gen "$logs/small/0" 16
"$bench" gen "$logs/conc/0" "$conc_mib"
big_bytes=$(cat "$logs"/big/0/*.log | wc -c)
conc_bytes=$(cat "$logs"/conc/0/*.log | wc -c)

# Wendle through scripts/run-wendle.sh (its vsock ports mapped to unix sockets), in a mount
# namespace of its own whose /dev holds the disk under its stable name and whose /mnt is empty.
uuid=0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3
read -r major minor < <(stat -c '%t %T' "$loop")
mkdir "$work/wendle"
unshare -m --propagation private sh -c '
  set -e
  mount -t tmpfs tmpfs /mnt
  mount -t tmpfs -o mode=755 tmpfs /dev
  mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5
  mknod -m 666 /dev/random c 1 8; mknod -m 666 /dev/urandom c 1 9
  mknod -m 660 /dev/disk0 b "$((0x$1))" "$((0x$2))"
  mkdir -p /dev/disk/by-id
  ln -s /dev/disk0 "/dev/disk/by-id/wwn-0x$3"
  shift 3
  exec bash scripts/run-wendle.sh "$@"' \
  sh "$major" "$minor" "${uuid//-/}" "$build" "$work/wendle" >"$work/wendle.log" 2>&1 &
wendle_pid=$!
pids+=($wendle_pid)
for _ in $(seq 200); do
  [ -S "$work/wendle/vsock-1143.sock" ] && [ -S "$work/wendle/vsock-1144.sock" ] && break
  kill -0 "$wendle_pid" 2>/dev/null || break
  sleep 0.05
done
[ -S "$work/wendle/vsock-1144.sock" ] || { echo "wendle did not start:" >&2; cat "$work/wendle.log" >&2; exit 1; }
sleep 2
wendle_idle=$(rss_kib "$wendle_pid")
added=$(/usr/bin/python3 test/grpc/grpc_call.py "unix:$work/wendle/vsock-1143.sock" /wendle.WendleService/AddPod \
  "$("$bench" addpod bench-pod "$uuid" big small conc)")
[ "$added" = "0 - -" ] || { echo "AddPod failed: $added" >&2; cat "$work/wendle.log" >&2; exit 1; }

"$bench" limit "$work/limit.sock" "$logs" 2>/dev/null &
pids+=($!)
wait_sock "$work/limit.sock"
start_nginx "sendfile on;" "root $logs;"

# Each prints the bytes it received.
nginx_get() {  # container: the chain's five files, oldest first
  local n=0
  for f in 4 3 2 1 0; do
    n=$((n + $(curl -s -f --unix-socket "$work/nginx.sock" -o /dev/null -w '%{size_download}' "http://x/$1/0/$f.log")))
  done
  echo "$n"
}
route_get() {  # socket container [query]
  curl -s -f --unix-socket "$1" -o /dev/null -w '%{size_download}' "http://x/containerLogs/default/web/$2${3:-}"
}
wendle_sock="$work/wendle/vsock-1144.sock"
limit_sock="$work/limit.sock"

# Wendle's answer must be what the limit sends; both are checked once before timing.
for q in "" "?timestamps=true"; do
  a=$(route_get "$wendle_sock" small "$q") b=$(route_get "$limit_sock" small "$q")
  [ "$a" = "$b" ] || { echo "wendle sent $a bytes, the limit $b (query '$q')" >&2; exit 1; }
done
hwm_small=$(hwm_kib "$wendle_pid")

timed() {  # command...: prints the seconds it took
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}'
}
many() {  # command...: runs it $readers times at once
  local ps=() p
  for _ in $(seq "$readers"); do "$@" >/dev/null & ps+=($!); done
  for p in "${ps[@]}"; do wait "$p"; done
}

n1="" l1="" w1="" lt="" wt="" nc="" lc="" wc=""
for _ in $(seq "$rounds"); do
  n1=$(minimum "$n1" "$(timed nginx_get big)")
  l1=$(minimum "$l1" "$(timed route_get "$limit_sock" big)")
  w1=$(minimum "$w1" "$(timed route_get "$wendle_sock" big)")
  lt=$(minimum "$lt" "$(timed route_get "$limit_sock" big "?timestamps=true")")
  wt=$(minimum "$wt" "$(timed route_get "$wendle_sock" big "?timestamps=true")")
done
hwm_big=$(hwm_kib "$wendle_pid")
for _ in $(seq "$rounds"); do
  nc=$(minimum "$nc" "$(timed many nginx_get conc)")
  lc=$(minimum "$lc" "$(timed many route_get "$limit_sock" conc)")
  wc=$(minimum "$wc" "$(timed many route_get "$wendle_sock" conc)")
done
hwm_conc=$(hwm_kib "$wendle_pid")

mibs() { awk -v s="$1" -v n="$2" 'BEGIN{printf "%.0f", n/1048576/s}'; }
printf 'log: %d MiB in 5 files of 100-byte records; best of %d rounds\n' $((big_bytes >> 20)) "$rounds"
printf '1 reader:                 nginx %.2fs, limit %.2fs, wendle %.2fs (%s MiB/s of log); wendle to nginx %s, to the limit %s\n' \
  "$n1" "$l1" "$w1" "$(mibs "$w1" "$big_bytes")" "$(ratio "$n1" "$w1")" "$(ratio "$l1" "$w1")"
printf '1 reader, time stamps:    limit %.2fs, wendle %.2fs; wendle to nginx (no time stamps) %s, to the limit %s\n' \
  "$lt" "$wt" "$(ratio "$n1" "$wt")" "$(ratio "$lt" "$wt")"
printf '%d readers of %d MiB each: nginx %.2fs, limit %.2fs, wendle %.2fs (%s MiB/s of log); wendle to nginx %s, to the limit %s\n' \
  "$readers" $((conc_bytes >> 20)) "$nc" "$lc" "$wc" "$(mibs "$wc" $((conc_bytes * readers)))" \
  "$(ratio "$nc" "$wc")" "$(ratio "$lc" "$wc")"
printf 'wendle peak resident memory: %d KiB after the 16 MiB log, %d KiB after the %d MiB log (goal: the same), %d KiB after %d readers\n' \
  "$hwm_small" "$hwm_big" $((big_bytes >> 20)) "$hwm_conc" "$readers"

# Pellum idle, through scripts/run-pellum.sh on a socket directory of its own.
bash scripts/run-pellum.sh "$build" "$work/pellum" 2>/dev/null &
pellum_pid=$!
pids+=($pellum_pid)
wait_sock "$work/pellum/pellum.sock"
sleep 2
pellum_idle=$(rss_kib "$pellum_pid")
echo "idle resident memory: wendle ${wendle_idle} KiB (goal < 6144 KiB), pellum ${pellum_idle} KiB, ratio $(ratio "$wendle_idle" "$pellum_idle")"
