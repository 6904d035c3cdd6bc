#!/usr/bin/env bash
# Starts Wendle for trying it out on a machine without a VM host: its vsock ports are mapped to unix
# sockets by the test shim (gRPC: $dir/vsock-1143.sock, HTTP: $dir/vsock-1144.sock). Needs root to
# mount pods' disks.
#   scripts/run-wendle.sh [BUILD_DIR] [SOCKET_DIR] [wendle options...]
set -euo pipefail
build=${1:-build}
dir=${2:-/var/run/wendle}
shift $(( $# > 2 ? 2 : $# ))
bin="$build/cmd/wendle/wendle"
shim="$build/test/vsockshim/libtest_vsockshim.so"
for f in "$bin" "$shim"; do
  if [ ! -e "$f" ]; then
    echo "not built yet: $f is missing" >&2
    exit 1
  fi
done
mkdir -p "$dir"
rm -f "$dir/vsock-1143.sock" "$dir/vsock-1144.sock"
echo "gRPC on $dir/vsock-1143.sock, HTTP on $dir/vsock-1144.sock" >&2
# A sanitizer build's runtime would refuse to run behind the preloaded shim.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
LD_PRELOAD="$(readlink -f "$shim")" VSOCK_SHIM_DIR="$dir" exec "$bin" "$@"
