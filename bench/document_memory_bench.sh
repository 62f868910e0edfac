#!/usr/bin/env bash
# Peak resident memory of `serve` (Release build) over one document save or import of 1, 4
# and 15 MiB and three 15 MiB saves at once, each on a fresh server, against its resident size
# just before (document_memory_bench.py).
#
#   bench/document_memory_bench.sh
#   bench/document_memory_bench.sh --only save
#   PLUVO_SERVER=build/bin/pluvo-server bench/document_memory_bench.sh   # an existing binary
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}
source bench/bench_tools.sh
SERVER=$(bench_server_binary "$BUILD_DIR")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 bench/document_memory_bench.py --server "$SERVER" --scratch "$scratch" "$@"
