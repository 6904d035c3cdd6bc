#!/usr/bin/env bash
# Pellum's serving figures against nginx in the same run (needs root: a private mount namespace
# keeps the machine's /var/run untouched):
#   - resident memory of an idle Pellum after start (goal: under 8 MiB);
#   - requests per second on POST /net/shutdown at 64 kept-alive connections over the unix socket,
#     against nginx answering a static empty 200 on a unix socket (goal: at least half of nginx):
#     ROUNDS rounds (default 5), each running both sides one after the other, the first side
#     alternating; the best round of each side, with the spread of its rounds. Every answer must
#     be a 200: a round with a failed answer is reported and not counted;
#   - what idle kept-alive connections cost: threads and resident memory of Pellum with 5,000 of
#     them open (IDLE_CONNS) against the same Pellum without them, and the time a request on a
#     fresh connection takes meanwhile.
# Usage: bench/serve/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
conns=${CONNS:-64}
seconds=${SECONDS_PER_RUN:-5}
rounds=${ROUNDS:-5}

source bench/lib.sh
ensure_nginx
cmake --build "$build" --target pellum bench_serve_loadgen bench_serve_idle_conns >/dev/null
idle_conns=${IDLE_CONNS:-5000}
ulimit -n $((idle_conns + 1024))

bench_workdir /tmp/bench-serve-XXXXXX

# Pellum on its unix socket inside a private mount namespace.
unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /var/run && exec "$0" -halvo=false' \
  "$build/cmd/pellum/pellum" 2>/dev/null &
pellum_pid=$!
pids+=($pellum_pid)
pellum_sock="/proc/$pellum_pid/root$(readlink -f /var/run)/pellum.sock"
for _ in $(seq 100); do [ -S "$pellum_sock" ] && break; sleep 0.05; done
[ -S "$pellum_sock" ] || { echo "pellum did not start" >&2; exit 1; }
sleep 2
pellum_idle=$(rss_kib "$pellum_pid")

# nginx with a static empty answer on a unix socket in the work directory.
start_nginx "keepalive_requests 100000000;" "location / { return 200; }"
nginx_idle=$(rss_kib "$nginx_pid")  # the master process

loadgen="$build/bench/serve/bench_serve_loadgen"
# One run of a side: its requests per second appended to $work/<side>.rps, or a note of its
# failed answers.
load() {  # side socket
  local rps
  if rps=$("$loadgen" "$2" POST /net/shutdown "$conns" "$seconds" 200 2>"$work/$1.err"); then
    echo "$rps" >>"$work/$1.rps"
  else
    echo "  $1: a round not counted: $(cat "$work/$1.err")"
  fi
}
touch "$work/pellum.rps" "$work/nginx.rps"
for round in $(seq "$rounds"); do
  if ((round % 2)); then
    load nginx "$work/nginx.sock"
    load pellum "$pellum_sock"
  else
    load pellum "$pellum_sock"
    load nginx "$work/nginx.sock"
  fi
done
pellum_busy=$(rss_kib "$pellum_pid")
# "<best> <spread>" of a side's rounds: the spread is (best - worst) / best, in percent.
best_of() { sort -n "$work/$1.rps" | awk '{v[NR] = $1} END {if (NR) printf "%d %.0f%%", v[NR], 100 * (v[NR] - v[1]) / v[NR]}'; }
read -r pellum_rps pellum_spread <<<"$(best_of pellum)" || true
read -r nginx_rps nginx_spread <<<"$(best_of nginx)" || true

echo "idle resident memory: pellum ${pellum_idle} KiB (goal < 8192 KiB), nginx ${nginx_idle} KiB," \
  "ratio $(awk -v a="$pellum_idle" -v b="$nginx_idle" 'BEGIN{printf "%.2f", a/b}')"
echo "resident memory after load: pellum ${pellum_busy} KiB"
if [ -n "${pellum_rps:-}" ] && [ -n "${nginx_rps:-}" ]; then
  echo "requests/s at $conns connections, best of $(wc -l <"$work/pellum.rps") and $(wc -l <"$work/nginx.rps")" \
    "rounds (spread): pellum ${pellum_rps} (${pellum_spread}), nginx ${nginx_rps} (${nginx_spread})," \
    "ratio $(awk -v a="$pellum_rps" -v b="$nginx_rps" 'BEGIN{printf "%.2f", a/b}') (goal >= 0.50)"
else
  echo "requests/s at $conns connections: no valid figure (every round of a side had failed answers)"
fi

# Idle kept-alive connections: each answered one request and then stays open without a word.
before_threads=$(threads "$pellum_pid") before_rss=$(rss_kib "$pellum_pid")
coproc IDLE { "$build/bench/serve/bench_serve_idle_conns" "$pellum_sock" /idle "$idle_conns"; }
read -r ready <&"${IDLE[0]}"
[ "$ready" = ready ] || { echo "idle connections could not be opened" >&2; exit 1; }
sleep 1
idle_threads=$(threads "$pellum_pid") idle_rss=$(rss_kib "$pellum_pid")
echo go >&"${IDLE[1]}"
read -r fresh_ms <&"${IDLE[0]}"
wait "$IDLE_PID" 2>/dev/null || true
echo "idle connections: without ${before_threads} threads, ${before_rss} KiB;" \
  "with ${idle_conns} idle ${idle_threads} threads, ${idle_rss} KiB" \
  "(ratio $(awk -v a="$idle_rss" -v b="$before_rss" 'BEGIN{printf "%.2f", a/b}'));" \
  "a request on a fresh connection meanwhile ${fresh_ms} ms"
