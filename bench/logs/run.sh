#!/usr/bin/env bash
# The container-log route against nginx in the same run (needs root for Pellum's namespace):
#   - one reader of a 1 GiB log (five rotated files of 100-byte records) over the route on a unix
#     socket with curl, against nginx sending the same five files as static files on a unix
#     socket (goal: at least half of nginx's throughput), with and without time stamps;
#   - 64 concurrent readers of one large log (CONC_MIB, 64 MiB by default), against nginx;
#   - the serving process's peak resident memory for the 1 GiB log against a 16 MiB one (goal:
#     independent of the log's size), and after the concurrent readers;
#   - Wendle's idle resident memory (goal: under 6 MiB) against Pellum's.
# Usage: bench/logs/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
big_mib=${BIG_MIB:-1024}
conc_mib=${CONC_MIB:-64}
readers=${READERS:-64}

source bench/lib.sh
ensure_nginx
cmake --build "$build" --target bench_logs wendle pellum vsock_shim >/dev/null
bench="$build/bench/logs/bench_logs"

# The logs live in memory so that both servers are measured, not the disk.
bench_workdir /dev/shm/bench-logs-XXXXXX
chmod 755 "$work"  # nginx workers read the files as another user

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }

mkdir -p "$work/logs/big" "$work/logs/small" "$work/logs/conc"
"$bench" gen "$work/logs/big" "$big_mib"
"$bench" gen "$work/logs/small" 16
"$bench" gen "$work/logs/conc" "$conc_mib"
big_bytes=$(cat "$work"/logs/big/*.log | wc -c)

# One serving process per measurement of peak memory; its pid is left in served.
serve() {
  "$bench" serve "$work/$1.sock" "$work/logs" >/dev/null 2>&1 &
  served=$!
  pids+=($served)
  wait_sock "$work/$1.sock"
}

start_nginx "sendfile on;" "root $work/logs;"

nginx_get() {  # the chain's five files, oldest first
  for f in 4 3 2 1 0; do curl -s -f --unix-socket "$work/nginx.sock" -o /dev/null "http://x/$1/$f.log"; done
}
route_get() {
  curl -s -f --unix-socket "$2" -o /dev/null "http://x/containerLogs/default/$1/app${3:-}"
}

echo "log: $((big_bytes >> 20)) MiB in 5 files of 100-byte records"
t0=$(now); nginx_get big; t1=$(now)
nginx_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')
mib() { awk -v s="$1" -v n="$big_bytes" 'BEGIN{printf "%.0f", n/1048576/s}'; }
echo "nginx: ${nginx_s}s ($(mib "$nginx_s") MiB/s of log)"

serve big
big_pid=$served
t0=$(now); route_get big "$work/big.sock"; t1=$(now)
route_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')
echo "route: ${route_s}s ($(mib "$route_s") MiB/s of log), throughput ratio to nginx $(ratio "$nginx_s" "$route_s") (goal >= 0.5)"
t0=$(now); route_get big "$work/big.sock" "?timestamps=true"; t1=$(now)
ts_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')
echo "route with time stamps: ${ts_s}s, ratio to nginx $(ratio "$nginx_s" "$ts_s")"
big_hwm=$(hwm_kib "$big_pid")

serve small
small_pid=$served
route_get small "$work/small.sock"
small_hwm=$(hwm_kib "$small_pid")
echo "peak resident memory of the serving process: ${big_hwm} KiB for the 1 GiB log, ${small_hwm} KiB for 16 MiB" \
  "(ratio $(ratio "$big_hwm" "$small_hwm"))"

conc_bytes=$(cat "$work"/logs/conc/*.log | wc -c)
t0=$(now)
npids=()
for _ in $(seq "$readers"); do nginx_get conc & npids+=($!); done
wait "${npids[@]}"
t1=$(now)
nginx_c=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')
serve conc
conc_pid=$served
t0=$(now)
cpids=()
for _ in $(seq "$readers"); do route_get conc "$work/conc.sock" & cpids+=($!); done
wait "${cpids[@]}"
t1=$(now)
route_c=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')
total_mib=$(( (conc_bytes >> 20) * readers ))
echo "$readers readers of a $((conc_bytes >> 20)) MiB log: nginx ${nginx_c}s, route ${route_c}s" \
  "($(awk -v s="$route_c" -v n="$total_mib" 'BEGIN{printf "%.0f", n/s}') MiB/s of log), ratio $(ratio "$nginx_c" "$route_c");" \
  "peak resident memory $(hwm_kib "$conc_pid") KiB"

# Idle programs: Wendle with its vsock ports mapped to unix sockets, Pellum on its unix socket.
mkdir -p "$work/wendle"
LD_PRELOAD="$build/test/pellum/libvsock_shim.so" VSOCK_SHIM_DIR="$work/wendle" "$build/cmd/wendle/wendle" 2>/dev/null &
wendle_pid=$!
pids+=($wendle_pid)
wait_sock "$work/wendle/vsock-1144.sock"
unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /var/run && exec "$0" -halvo=false' \
  "$build/cmd/pellum/pellum" 2>/dev/null &
pellum_pid=$!
pids+=($pellum_pid)
wait_sock "/proc/$pellum_pid/root$(readlink -f /var/run)/pellum.sock"
sleep 2
w=$(rss_kib "$wendle_pid")
p=$(rss_kib "$pellum_pid")
echo "idle resident memory: wendle ${w} KiB (goal < 6144 KiB), pellum ${p} KiB, ratio $(ratio "$w" "$p")"
