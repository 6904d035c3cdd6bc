#!/usr/bin/env bash
# Starts Pellum in local mode: no vsock, no entropy daemon, listening on /var/run/pellum.sock.
# Given a socket directory, it runs in a mount namespace of its own with that directory mounted
# on /var/run, so that its socket is SOCKET_DIR/pellum.sock and nothing else under /var/run is
# touched.
#   scripts/run-pellum.sh [BUILD_DIR] [SOCKET_DIR] [pellum options...]
set -euo pipefail
build=${1:-build}
dir=${2:-}
shift $(( $# > 2 ? 2 : $# ))
bin="$build/cmd/pellum/pellum"
if [ ! -x "$bin" ]; then
  echo "pellum is not built yet ($bin is missing)" >&2
  exit 1
fi
if [ -z "$dir" ]; then
  exec "$bin" -halvo=false -loglevel=debug "$@"
fi
mkdir -p "$dir"
echo "listening on $dir/pellum.sock" >&2
exec unshare -m --propagation private sh -c 'mount --bind "$1" /var/run && shift && exec "$@"' \
  sh "$(readlink -f "$dir")" "$bin" -halvo=false -loglevel=debug "$@"
