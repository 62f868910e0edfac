#!/usr/bin/env bash
# Start-up of pluvo-server (built Release) against nginx's in one run: a new workspace, an
# existing empty one and one holding 3,000 projects, each from exec to the first answered
# health request, with the ratios; then the idle resident memory. nginx is installed from
# Debian when missing.
#
#   bench/startup_bench.sh                       # 15 rounds
#   bench/startup_bench.sh --rounds=30 --projects=1000
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nginx \
    >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-bench}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUVO_BUILD_BENCH=ON \
    -DPLUVO_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$BUILD_DIR" -j "${PLUVO_BENCH_JOBS:-3}" startup_bench pluvo-server >/dev/null
exec "$BUILD_DIR/bin/startup_bench" --nginx="$NGINX" "$@"
