#!/usr/bin/env bash
# The document routes of the whole server (`serve` on a fresh workspace) against bare
# SQLite doing the same row work in the same run, alternated request by request; see
# document_serve_bench.py for the figures. With the rows in PostgreSQL, the bare row work
# runs there too, on a copy of the server's own table.
#
#   bench/document_serve_bench.sh
#   ROUNDS=31 bench/document_serve_bench.sh
#   GOALS_ONLY=1 bench/document_serve_bench.sh        # only the write, read, create and delete rows
#   PLUVO_BENCH_CPUS=0-3 PLUVO_BENCH_CLIENT_CPUS=4-7 bench/document_serve_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server bench/document_serve_bench.sh
#   PLUVO_BENCH_POSTGRES_DSN=postgres://... bench/document_serve_bench.sh  # rows in PostgreSQL
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-21}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}
# The server, nginx and the bare row work all run on these CPUs (the last four by default);
# the client of the create and delete rows on the four before them.
CPUS=${PLUVO_BENCH_CPUS:-$(($(nproc) - 4))-$(($(nproc) - 1))}
CLIENT_CPUS=${PLUVO_BENCH_CLIENT_CPUS:-$(($(nproc) - 8))-$(($(nproc) - 5))}

source bench/bench_tools.sh
bench_install_tools
SERVER=$(bench_server_binary "$BUILD_DIR")

bench_begin_work
# Everything started from here on inherits the pinning.
taskset -p -c "$CPUS" $$ >/dev/null
echo "pinned to CPUs $CPUS"
nginx_port=$(bench_free_port)
bench_start_nginx "$work/nginx" "$nginx_port"
nginx_pid=$BENCH_NGINX_PID

ws="$work/ws"
home="$work/home"
mkdir -p "$work/scratch" "$home"
port=$(bench_free_port)
database=()
bare=()
BENCH_PYTHON=python3
if [ -n "${PLUVO_BENCH_POSTGRES_DSN:-}" ]; then
  database=(QUORVEL_DB_DRIVER=postgres QUORVEL_POSTGRES_DSN="$PLUVO_BENCH_POSTGRES_DSN")
  bare=(--bare-postgres "$PLUVO_BENCH_POSTGRES_DSN")
  bench_install_python_module psycopg2 python3-psycopg2
fi
env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" NO_COLOR=1 \
  QUORVEL_SERVER_PORT="$port" "${database[@]}" "$SERVER" serve --workspace "$ws" \
  >"$work/console.log" 2>&1 &
server_pid=$!
bench_wait_health "http://127.0.0.1:$port/api/v1/health"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BENCH_PYTHON" bench/document_serve_bench.py --port "$port" --scratch "$work/scratch" --rounds "$ROUNDS" \
  --nginx-port "$nginx_port" --nginx-root "$work/nginx/html" --workspace "$ws" --client-cpus "$CLIENT_CPUS" ${GOALS_ONLY:+--goals-only} "${bare[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
kill -INT "$server_pid"
wait "$server_pid" || true
server_pid=""
