#!/usr/bin/env bash
# Start-up time (exec to the first answered health request, empty workspace) and idle
# resident memory of pluvo-server, built Release.
#
#   bench/startup_bench.sh          # 20 start-ups
#   bench/startup_bench.sh 50
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-bench-startup}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUVO_BUILD_BENCH=ON \
    -DPLUVO_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$BUILD_DIR" startup_bench pluvo-server >/dev/null
exec "$BUILD_DIR/bin/startup_bench" "${1:-20}"
