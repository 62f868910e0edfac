#!/usr/bin/env bash
# Large synchronous plug-in results through the whole server (`serve`, Release build): the
# fake studio plug-in answers one image request with a 50 MiB inline PNG and one text
# request with 20 MiB of text; both tasks must be terminal within 30 s while the server's
# resident set stays under 500 MiB and its database under 50 MB. The figures sit beside
# baselines of the same run (generation_large_result_bench.py says which).
#
#   bench/generation_large_result_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server bench/generation_large_result_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}

source bench/bench_tools.sh
SERVER=$(bench_server_binary "$BUILD_DIR")

bench_begin_work

ws="$work/ws"
port=$(bench_free_port)
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" NO_COLOR=1 \
  QUORVEL_SERVER_PORT="$port" "$SERVER" serve --workspace "$ws" >"$work/console.log" 2>&1 &
server_pid=$!
bench_wait_health "http://127.0.0.1:$port/api/v1/health"
python3 bench/generation_large_result_bench.py --port "$port" --pid "$server_pid" \
  --workspace "$ws" --work "$work" \
  --package services/server/internal/service/generationplugins/testdata/fake-studio
failures=$(grep -c "could not be saved\|could not be persisted" "$work/console.log" || true)
echo "result_write_failures $failures"
echo "targets: terminal_s < 30 s; peak_rss_mib < 500 MiB; database_mb < 50 MB"
