#!/usr/bin/env bash
# The project service of the whole server (`serve`, Release build): 1,000 sequential
# creates, 8 concurrent clients creating up to 3,000 projects, the project list at 1,000
# and 3,000 projects, then start-up with those 3,000 projects on disk. Baselines from the
# same run: a plain file-system loop doing a create's directory, write, sync and rename; a
# static body of the list's size from nginx; a plain loop reading every manifest.
#
#   bench/project_bench.sh              # start-up measured 10 times
#   RUNS=20 bench/project_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server bench/project_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-10}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}

source bench/bench_tools.sh
bench_install_tools
SERVER=$(bench_server_binary "$BUILD_DIR")

bench_begin_work

nginx_port=$(bench_free_port)
bench_start_nginx "$work/nginx" "$nginx_port"
nginx_pid=$BENCH_NGINX_PID

ws="$work/ws"
home="$work/home"
mkdir -p "$work/scratch" "$home"
port=$(bench_free_port)
env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" NO_COLOR=1 \
  QUORVEL_SERVER_PORT="$port" "$SERVER" serve --workspace "$ws" >"$work/console.log" 2>&1 &
server_pid=$!
bench_wait_health "http://127.0.0.1:$port/api/v1/health"
python3 bench/project_bench.py --port "$port" --nginx-port "$nginx_port" \
  --nginx-root "$work/nginx/html" --scratch "$work/scratch"
kill -INT "$server_pid"
wait "$server_pid" || true
server_pid=""

python3 bench/project_bench.py --startup "$SERVER" --workspace "$ws" --home "$home" \
  --projects-dir "$ws/projects" --runs "$RUNS"
echo "targets: list_3000 < 10 ms; startup_3000_to_health < 100 ms"
