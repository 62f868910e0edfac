#!/usr/bin/env bash
# Resident memory of `serve` (Release build) at start, at its peak and after 30 s idle,
# over two passes of library uploads, thumbnails, posters and document writes, against its
# own start and the bare vipsthumbnail and ffmpeg in the same run (memory_return_bench.py).
#
#   bench/memory_return_bench.sh
#   bench/memory_return_bench.sh --passes 3 --images 64 --idle 60
#   PLUVO_SERVER=build/bin/pluvo-server bench/memory_return_bench.sh   # an existing binary
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-bench}
if [ -n "${PLUVO_SERVER:-}" ]; then
  SERVER=$PLUVO_SERVER
else
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUVO_BUILD_BENCH=ON \
      -DPLUVO_BUILD_TESTS=OFF >/dev/null
  fi
  ninja -C "$BUILD_DIR" -j "${JOBS:-3}" pluvo-server >/dev/null
  SERVER=$BUILD_DIR/bin/pluvo-server
fi
for tool in ffmpeg vipsthumbnail; do
  command -v "$tool" >/dev/null || { echo "memory_return_bench: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 bench/memory_return_bench.py --server "$SERVER" --scratch "$scratch" "$@"
