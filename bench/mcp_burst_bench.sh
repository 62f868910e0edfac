#!/usr/bin/env bash
# A burst of list requests against the real server (`serve`) over a workspace of PROJECTS
# projects: BURST connections that each send GET /api/v1/projects at once, then BURST that
# each send POST /mcp tools/call list_projects at once; each first read at once, then read
# only after a hold. Prints the most threads and resident memory of each beside the idle
# figures, and the answers by status.
#
#   bench/mcp_burst_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server BURST=2000 bench/mcp_burst_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

export BURST=${BURST:-2000}
PROJECTS=${PROJECTS:-1000}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}

source bench/bench_tools.sh
bench_serve_setup "$BUILD_DIR"

bench_start_serve burst
python3 bench/held_clients_load.py seed "$port" "$PROJECTS"
python3 bench/held_clients_load.py burst "$port" "$server_pid"
bench_stop_serve
