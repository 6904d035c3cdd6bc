#!/usr/bin/env bash
# Installs, with apt-get and only when missing, every Debian package that the build, the tests and
# the benchmarks need. Safe to run again: it does nothing when all are present.
set -euo pipefail

BUILD_PKGS=(
  g++ cmake ninja-build pkg-config make
  libboost-dev libfmt-dev nlohmann-json3-dev
  protobuf-compiler libprotobuf-dev libprotoc-dev
  zlib1g-dev libcurl4-openssl-dev libssl-dev
  libarchive-dev libisal-dev libzstd-dev libsqlite3-dev
  libnl-3-dev libnl-route-3-dev
  libgoogle-glog-dev libgflags-dev libgoogle-perftools-dev libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
TEST_PKGS=(
  curl openssl apache2-utils util-linux iproute2 iputils-ping tcpdump procps psmisc kmod
  docker-registry skopeo umoci zstd
  dnsmasq
  e2fsprogs xfsprogs
  python3 python3-grpcio python3-protobuf
)

# Only with --fuzz (make fuzz): clang with libFuzzer and its sanitizer runtimes. The test run
# replays the fuzz corpora without them.
FUZZ_PKGS=(clang libclang-rt-14-dev)

# Only with --bench (bench/run.sh): the pull benchmark's peer (its package would start a system
# service on install; the benchmark starts its own instance) and libgrpc++ for the gRPC
# benchmark's comparison server and load generator.
BENCH_PKGS=(containerd libgrpc++-dev protobuf-compiler-grpc)

extra=()
for a in "$@"; do
  case "$a" in
    --fuzz) extra+=("${FUZZ_PKGS[@]}") ;;
    --bench) extra+=("${BENCH_PKGS[@]}") ;;
    *) extra+=("$a") ;;
  esac
done

missing=()
for p in "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${extra[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# Packages such as dnsmasq and the registry would start system services on install; the tests start
# their own instances, so keep the package scripts from starting any.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ "$own_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
