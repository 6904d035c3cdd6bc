#!/bin/bash
# Builds an OCI image layout with umoci from layer fixtures of tarfix.py:
#   build_image.sh <layout-dir> <tag> <layer-name>...
set -euo pipefail
layout=$1 tag=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pellum-img-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -d "$layout" ] || umoci init --layout "$layout"
umoci new --image "$layout:$tag"
for name in "$@"; do
  /usr/bin/python3 "$here/tarfix.py" "$name" "$work/$name.tar"
  umoci raw add-layer --image "$layout:$tag" "$work/$name.tar"
done
