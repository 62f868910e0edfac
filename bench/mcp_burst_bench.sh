#!/usr/bin/env bash
# A burst of list requests against the real server (`serve`) over a workspace of PROJECTS
# projects: BURST connections that each send GET /api/v1/projects at once, then BURST that
# each send POST /mcp tools/call list_projects at once; each read at once, then only after
# holds of 10 and 20 s (HOLDS). Prints the most threads and resident memory of each beside the
# idle figures, the resident memory after its clients closed, the answers by status, how many
# of them hold the whole list (for /mcp, the JSON-RPC result of the call listing every
# project) and how many failed. Goal: every row at most 400 MiB resident, every answer a whole
# list (or a 503 with Retry-After), and the memory given back once the clients go; an answer
# that is neither fails the bench (exit status 1).
#
#   bench/mcp_burst_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server BURST=2000 bench/mcp_burst_bench.sh
#   SMALL_WINDOW=1 bench/mcp_burst_bench.sh   # unread answers wait in the server, not the kernel
#   PLUVO_SERVER=build/bin/pluvo-server BURST=50 PROJECTS=20 HOLDS=0 bench/mcp_burst_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

export BURST=${BURST:-2000}
export PROJECTS=${PROJECTS:-1000}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}

source bench/bench_tools.sh
bench_serve_setup "$BUILD_DIR"

bench_start_serve burst
python3 bench/held_clients_load.py seed "$port" "$PROJECTS"
status=0
python3 bench/held_clients_load.py burst "$port" "$server_pid" || status=$?
bench_stop_serve
exit "$status"
