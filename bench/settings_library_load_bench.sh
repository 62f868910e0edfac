#!/usr/bin/env bash
# Settings and library under load on the real server (`serve`, a fresh workspace on
# SQLite): 200 connections reading the model connections for 15 s (wrk); then a library seeded to
# 34,000 assets, 4 importers alone and then under 32 listers walking pages, 15 s each.
#
#   bench/settings_library_load_bench.sh
#   ASSETS=34000 SECONDS_EACH=15 PLUVO_SERVER=build/bin/pluvo-server bench/settings_library_load_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

ASSETS=${ASSETS:-34000}
SECONDS_EACH=${SECONDS_EACH:-15}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}

source bench/bench_tools.sh
bench_install_tools
SERVER=$(bench_server_binary "$BUILD_DIR")
bench_begin_work
ulimit -n 65536 2>/dev/null || true

ws="$work/ws"
home="$work/home"
mkdir -p "$home"
port=$(bench_free_port)
start_server() {
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" NO_COLOR=1 \
    QUORVEL_SERVER_PORT="$port" "$SERVER" serve --workspace "$ws" >>"$work/console.log" 2>&1 &
  server_pid=$!
  bench_wait_health "http://127.0.0.1:$port/api/v1/health"
}
stop_server() {
  kill -INT "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

start_server
curl -fs "http://127.0.0.1:$port/api/v1/settings/model-connections" >/dev/null
echo "model connections, 200 connections (wrk):"
wrk -t8 -c200 -d"${SECONDS_EACH}s" --latency \
  "http://127.0.0.1:$port/api/v1/settings/model-connections" | grep -E "Requests/sec|50%|90%|99%|Non-2xx|Socket errors"
python3 bench/settings_library_load_bench.py import-one --port "$port"
stop_server
python3 bench/settings_library_load_bench.py library-seed --workspace "$ws" --assets "$ASSETS"
start_server
python3 bench/settings_library_load_bench.py library --port "$port" --assets "$ASSETS" \
  --seconds "$SECONDS_EACH"
stop_server
echo "targets: model connections p99 < 50 ms under 200 clients; imports keep their rate under 32 listers"
