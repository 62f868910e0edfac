#!/usr/bin/env bash
# The project service of the whole server (`serve`, Release build): 1,000 sequential
# creates, 8 concurrent clients creating up to 3,000 projects, the project list at 1,000
# and 3,000 projects, then start-up with those 3,000 projects on disk. Baselines from the
# same run: a plain file-system loop doing a create's directory, write, sync and rename; a
# static body of the list's size from nginx; a plain loop reading every manifest. Then, on
# a new workspace, the list at LIST_SIZES projects beside nginx sending the same bytes and
# a bare SELECT * of the projects table. The server, nginx and the SELECT loop run pinned
# to the same CPUS (taskset), the clients on the CPUs after them.
#
#   bench/project_bench.sh              # start-up measured 10 times
#   RUNS=20 bench/project_bench.sh
#   LIST_ONLY=1 LIST_SIZES=100,3000,10000 CPUS=0-3 bench/project_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server bench/project_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-10}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}
CPUS=${CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
LIST_SIZES=${LIST_SIZES:-100,3000,10000}
pin() { taskset -c "$CPUS" "$@"; }
client() { taskset -c "$CLIENT_CPUS" "$@"; }

source bench/bench_tools.sh
bench_install_tools
SERVER=$(bench_server_binary "$BUILD_DIR")

bench_begin_work

nginx_port=$(bench_free_port)
pin_nginx() { taskset -a -p -c "$CPUS" "$1" >/dev/null; pgrep -P "$1" | xargs -r -n1 taskset -p -c "$CPUS" >/dev/null; }
bench_start_nginx "$work/nginx" "$nginx_port"
nginx_pid=$BENCH_NGINX_PID
pin_nginx "$nginx_pid"

# Starts serve on a new workspace pinned to CPUS; sets server_pid and port.
start_server() {  # workspace home
  port=$(bench_free_port)
  env -i PATH=/usr/bin:/bin HOME="$2" XDG_CONFIG_HOME="$2/config" NO_COLOR=1 \
    QUORVEL_SERVER_PORT="$port" taskset -c "$CPUS" "$SERVER" serve --workspace "$1" \
    >"$work/console.log" 2>&1 &
  server_pid=$!
  bench_wait_health "http://127.0.0.1:$port/api/v1/health"
}

stop_server() {
  kill -INT "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

if [ -n "${LIST_ONLY:-}" ] || [ "${1:-}" = "--lists" ]; then
  mkdir -p "$work/lists-home"
  start_server "$work/lists" "$work/lists-home"
  client python3 bench/project_bench.py --port "$port" --nginx-port "$nginx_port" \
    --nginx-root "$work/nginx/html" --workspace "$work/lists" --list-sizes "$LIST_SIZES" \
    --baseline-cpus "$CPUS"
  stop_server
  exit 0
fi

ws="$work/ws"
home="$work/home"
mkdir -p "$work/scratch" "$home"
start_server "$ws" "$home"
client python3 bench/project_bench.py --port "$port" --nginx-port "$nginx_port" \
  --nginx-root "$work/nginx/html" --scratch "$work/scratch"
stop_server

mkdir -p "$work/lists-home"
start_server "$work/lists" "$work/lists-home"
client python3 bench/project_bench.py --port "$port" --nginx-port "$nginx_port" \
  --nginx-root "$work/nginx/html" --workspace "$work/lists" --list-sizes "$LIST_SIZES" \
  --baseline-cpus "$CPUS"
stop_server

python3 bench/project_bench.py --startup "$SERVER" --workspace "$ws" --home "$home" \
  --projects-dir "$ws/projects" --runs "$RUNS"
echo "targets: list_3000 < 10 ms; startup_3000_to_health < 100 ms"
