#!/usr/bin/env bash
# Slow request bodies against the real server (`serve`), with timed probes meanwhile:
#  1. CLIENTS multipart uploads to /api/v1/media-assets that send 1 MiB at once and then
#     2 KiB/s: latency of /health, the project list and project creation;
#  2. in sidecar mode, CLIENTS model bridge requests without any token that declare 16 MiB
#     and send 1 MiB at once and then 4 KiB/s: statuses of project creation with the
#     sidecar token (503 = the body budget ran out) and /health latency.
#
#   bench/slow_bodies_bench.sh
#   PLUVO_SERVER=build/services/server/cmd/pluvo-server/pluvo-server DURATION=20 bench/slow_bodies_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

export CLIENTS=${CLIENTS:-300}
export DURATION=${DURATION:-30}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}

source bench/bench_tools.sh
SERVER=$(bench_server_binary "$BUILD_DIR")

bench_begin_work
ulimit -n 8192 2>/dev/null || true

start_server() {  # workspace [sidecar token]: sets port and server_pid
  port=$(bench_free_port)
  mkdir -p "$work/home"
  local sidecar=()
  if [ -n "${2:-}" ]; then sidecar=(QUORVEL_SIDECAR_MODE=1 QUORVEL_SIDECAR_TOKEN="$2"); fi
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" NO_COLOR=1 \
    TMPDIR="$work" QUORVEL_SERVER_PORT="$port" "${sidecar[@]}" "$SERVER" serve --workspace "$work/$1" \
    >"$work/$1.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 400); do
    curl -fs -H "X-Quorvel-Sidecar-Token: ${2:-}" "http://127.0.0.1:$port/api/v1/health" \
      >/dev/null 2>&1 && break
    sleep 0.05
  done
}

stop_server() {
  kill -INT "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

echo "1. slow uploads: $CLIENTS clients, ${DURATION} s"
start_server uploads
python3 bench/slow_bodies_load.py uploads "$port"
stop_server

token=$(python3 -c 'import secrets; print(secrets.token_hex(24))')
echo "2. token-less bridge requests: $CLIENTS clients, ${DURATION} s"
start_server bridge "$token"
SIDECAR_TOKEN="$token" python3 bench/slow_bodies_load.py bridge "$port"
stop_server
