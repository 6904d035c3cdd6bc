#!/usr/bin/env bash
# Starts Pellum in local mode: no vsock, no entropy daemon, listening on /var/run/pellum.sock.
set -euo pipefail
build=${1:-build}
bin="$build/cmd/pellum/pellum"
if [ ! -x "$bin" ]; then
  echo "pellum is not built yet ($bin is missing)" >&2
  exit 1
fi
exec "$bin" -halvo=false -loglevel=debug
