# Helpers shared by the benchmark scripts (sourced, not run).

# A work directory removed on exit, with every process whose pid is added to `pids` killed first
# and then every command added to `undo` run, last added first.
bench_workdir() {  # mktemp template
  work=$(mktemp -d "$1")
  pids=()
  undo=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ((i = ${#undo[@]} - 1; i >= 0; i--)); do eval "${undo[i]}" || true; done
  rm -rf "$work"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# Waits up to 10 s for a unix socket to appear.
wait_sock() {
  for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.05; done
  echo "no socket $1" >&2
  exit 1
}

# nginx is a benchmark peer only, not a test dependency.
ensure_nginx() {
  if ! command -v nginx >/dev/null; then
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx-light
    systemctl stop nginx 2>/dev/null || true
  fi
}

# Starts nginx on the unix socket $work/nginx.sock (its pid in nginx_pid and in pids): the first
# argument goes into the http block, the second into the server block.
start_nginx() {
  mkdir -p "$work/nginx/logs"
  cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  $1
  server {
    listen unix:$work/nginx.sock;
    $2
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=($nginx_pid)
  wait_sock "$work/nginx.sock"
}
