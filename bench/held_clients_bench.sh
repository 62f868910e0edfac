#!/usr/bin/env bash
# Clients that hold the real server (`serve`) up, with its threads, resident memory,
# descriptors and health latency sampled meanwhile:
#  1. UPLOADS multipart uploads that send 1 MiB at once and then 2 KiB/s, and READERS
#     clients that POST tools/call list_projects (PROJECTS projects: an answer of ~1 MB) to
#     /mcp and never read it, all open at once; then they go, and the time until the server
#     is back to its idle threads and descriptors;
#  2. the same against a server run as an unprivileged user with a limit of 600 processes
#     (the user's threads): the server must still be alive and answering at the end;
#  3. MIXED_CLIENTS clients for MIXED_SECONDS of health, project lists, MCP calls, document
#     lists, agent attachment uploads and library uploads, with each kind's latency;
#  4. 8 clients sending 80 bodies of 4 MiB to /mcp that are refused by their head: answers
#     and resets counted.
#
#   bench/held_clients_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server UPLOADS=500 READERS=500 bench/held_clients_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

export UPLOADS=${UPLOADS:-2000}
export READERS=${READERS:-2000}
PROJECTS=${PROJECTS:-1000}
MIXED_CLIENTS=${MIXED_CLIENTS:-200}
MIXED_SECONDS=${MIXED_SECONDS:-60}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}

source bench/bench_tools.sh
bench_serve_setup "$BUILD_DIR"

echo "1. $UPLOADS held uploads and $READERS clients that never read a list of $PROJECTS projects"
bench_start_serve held
python3 bench/held_clients_load.py seed "$port" "$PROJECTS"
python3 bench/held_clients_load.py held "$port" "$server_pid"
bench_stop_serve

if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  echo "2. the same as user nobody with at most 600 processes"
  bench_start_serve limited nobody
  python3 bench/held_clients_load.py seed "$port" "$PROJECTS"
  python3 bench/held_clients_load.py held "$port" "$server_pid"
  if kill -0 "$server_pid" 2>/dev/null && curl -fs "http://127.0.0.1:$port/api/v1/health" >/dev/null; then
    echo "server alive and answering after the run"
  else
    echo "SERVER GONE after the run:"; tail -5 "$work/limited/console.log"
  fi
  grep -c "could not start\|server busy" "$work/limited/console.log" | sed 's/^/log lines of refused thread starts: /' || true
  bench_stop_serve
else
  echo "2. skipped: needs root to run the server as another user"
fi

echo "3. $MIXED_CLIENTS mixed clients for $MIXED_SECONDS s"
bench_start_serve mixed
CLIENTS=$MIXED_CLIENTS DURATION=$MIXED_SECONDS python3 bench/held_clients_load.py mixed "$port" "$server_pid"
echo "4. bodies refused before they are read"
python3 bench/held_clients_load.py refusals "$port"
bench_stop_serve
