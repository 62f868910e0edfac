#!/usr/bin/env bash
# Resident memory, 5xx answers and latency of hosted instances through a long mixed load of
# signed-in browsers and the idle time after it (hosted_memory_bench.cc): builds the bench and
# the server in the build tree, starts a throwaway PostgreSQL unless PLUVO_TEST_POSTGRES_URL
# names one, and passes its arguments on.
#
#   bench/hosted_memory_bench.sh                                 # 1 instance, 30 + 5 idle min
#   bench/hosted_memory_bench.sh --minutes=8 --idle-minutes=2 --baseline-minutes=2
#   bench/hosted_memory_bench.sh --instances=3 --users=300 --minutes=30
#   bench/hosted_memory_bench.sh --image-every=0 --chat-every=0  # documents and uploads only
#   PLUVO_BENCH_BUILD_DIR=build-release bench/hosted_memory_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  PLUVO_BUILD_DIR=$BUILD_DIR PLUVO_WITH_BENCH=1 PLUVO_BUILD_TARGET=hosted_memory_bench scripts/setup
fi
ninja -C "$BUILD_DIR" -j "${JOBS:-3}" hosted_memory_bench >/dev/null

if [ -z "${PLUVO_TEST_POSTGRES_URL:-}" ]; then
  eval "$(scripts/pg-test-cluster start)"
  trap 'scripts/pg-test-cluster stop "$PLUVO_TEST_POSTGRES_DIR"' EXIT
fi
"$BUILD_DIR/bin/hosted_memory_bench" "$@"
