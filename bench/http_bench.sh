#!/usr/bin/env bash
# Throughput and tail latency of the HTTP core against nginx on this machine.
#
# Builds bench/http_bench_server (Release) unless HTTP_BENCH_SERVER names one, starts it
# twice, with the request log on (every request's record written by the process logger to a
# daily file, and to the console, as `serve` writes it) and with it off (level info: a 200
# answer logs nothing), starts nginx with 4 workers serving a 60-byte JSON file from a
# config written to a temporary directory, and runs wrk against each with 64 kept-alive
# connections while bench/http_bench_hold.py holds background load on the same server:
# 2,000 idle kept-alive connections and 500 open event streams (nginx, which has no event
# streams, holds 2,500 idle connections). The servers and nginx share the same CPUs
# (SERVER_CPUS, taskset), wrk and the holders run on others (CLIENT_CPUS), and the runs
# alternate round by round (ours with the log on, nginx, ours with it off) so that a machine
# busy with other work weighs on all of them alike. Prints every round, then the ratios
# against nginx of the same round as their median with the lowest and highest, the p99
# latencies likewise, and the server's thread count and resident memory under that load.
# The console of the logging server is CONSOLE (/dev/null, as for a sidecar whose standard
# error nobody reads; a file name keeps the lines).
#
#   bench/http_bench.sh                 # 5 rounds of 10 s per run
#   ROUNDS=3 DURATION=5s bench/http_bench.sh
#   IDLE=0 STREAMS=0 bench/http_bench.sh   # without background load
#   SERVER_CPUS=8-11 CLIENT_CPUS=12-15 bench/http_bench.sh
#   HTTP_BENCH_SERVER=build/bin/http_bench_server bench/http_bench.sh  # as built
#
# `bench/http_bench.sh keepalive` measures instead whether the real server (`serve`, from
# PLUVO_SERVER or build/bin/pluvo-server) keeps idle kept-alive connections, against nginx
# in the same run: ROUNDS rounds, each holding IDLE idle connections while 64 more connect
# and stay and 100 timed health requests come on connections of their own, then asking
# every idle one for a second answer. The server starts with a soft open-file limit of
# SERVER_NOFILE (1024, as a desktop session gives it) to show that it raises its own.
#
#   bench/http_bench.sh keepalive
#   ROUNDS=5 IDLE=4000 bench/http_bench.sh keepalive
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = keepalive ]; then
  source bench/bench_tools.sh
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  bench_install_tools
  SERVER=${PLUVO_SERVER:-build/bin/pluvo-server}
  [ -x "$SERVER" ] || SERVER=$(bench_server_binary "${PLUVO_BENCH_BUILD_DIR:-build-release}")
  ROUNDS=${ROUNDS:-3}
  IDLE=${IDLE:-2000}
  work=$(mktemp -d)
  chmod 755 "$work"
  server_pid=""
  cleanup() {
    if [ -n "$server_pid" ]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    if [ -n "${BENCH_NGINX_PID:-}" ]; then kill "$BENCH_NGINX_PID" 2>/dev/null || true; wait "$BENCH_NGINX_PID" 2>/dev/null || true; fi
    rm -rf "$work"
  }
  trap cleanup EXIT
  port=$(bench_free_port)
  mkdir -p "$work/home" "$work/workspace"
  (
    ulimit -Sn "${SERVER_NOFILE:-1024}"
    exec env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" NO_COLOR=1 \
      TMPDIR="$work" QUORVEL_SERVER_PORT="$port" "$SERVER" serve --workspace "$work/workspace"
  ) >"$work/server.log" 2>&1 &
  server_pid=$!
  bench_wait_health "http://127.0.0.1:$port/api/v1/health"
  nginx_port=$(bench_free_port)
  bench_start_nginx "$work/nginx" "$nginx_port"
  bench_wait_health "http://127.0.0.1:$nginx_port/api/v1/health"

  echo "server ($SERVER), soft open-file limit at start ${SERVER_NOFILE:-1024}, now $(awk '/Max open files/ {print $4}' "/proc/$server_pid/limits")"
  python3 bench/http_bench_hold.py --port "$port" --idle "$IDLE" --streams 0 --rounds "$ROUNDS" \
    | tee "$work/ours.txt"
  echo "nginx:"
  python3 bench/http_bench_hold.py --port "$nginx_port" --idle "$IDLE" --streams 0 --rounds "$ROUNDS" \
    | tee "$work/nginx.txt"
  kept() { awk '/^round/ {split($4, a, "[=/]"); n += a[2]} END {print n + 0}' "$1"; }
  ours=$(kept "$work/ours.txt")
  theirs=$(kept "$work/nginx.txt")
  echo "idle connections kept over $ROUNDS rounds: ours $ours, nginx $theirs, ratio (ours / nginx): $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
  exit 0
fi

DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-5}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
CONSOLE=${CONSOLE:-/dev/null}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-bench-http}
IDLE=${IDLE:-2000}
STREAMS=${STREAMS:-500}
# Every held connection is a descriptor on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
command -v taskset >/dev/null || need+=(util-linux)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

BENCH_SERVER=${HTTP_BENCH_SERVER:-}
if [ -z "$BENCH_SERVER" ]; then
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUVO_BUILD_BENCH=ON \
      -DPLUVO_BUILD_TESTS=OFF >/dev/null
  fi
  ninja -C "$BUILD_DIR" -j 3 http_bench_server >/dev/null
  BENCH_SERVER=$BUILD_DIR/bin/http_bench_server
fi

work=$(mktemp -d)
chmod 755 "$work"
server_pid=""
quiet_pid=""
nginx_pid=""
hold_pids=()
cleanup() {
  for pid in "${hold_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$quiet_pid" ]; then kill "$quiet_pid" 2>/dev/null || true; wait "$quiet_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  if [ -n "${LOG_DIR:-}" ] && [ -n "${log_dir:-}" ]; then rm -rf "$log_dir"; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
on_client_cpus() { taskset -c "$CLIENT_CPUS" "$@"; }

# Ours: the request log writes every request (debug level) to a file, in LOG_DIR when
# given (a memory file system keeps the disk's writeback out of the latency figures).
log_dir=${LOG_DIR:-$work}
if [ -n "${LOG_DIR:-}" ]; then log_dir=$(mktemp -d -p "$LOG_DIR"); fi
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkfifo "$work/port" "$work/quiet-port"
# taskset runs each in its place (no shell between), so that the pids are the servers'.
taskset -c "$SERVER_CPUS" "$BENCH_SERVER" --token "$token" --log-file "$log_dir/requests.log" \
  --log-level debug >"$work/port" 2>"$CONSOLE" &
server_pid=$!
read -r _ our_port <"$work/port"
# The same server with the request log off, for what the log costs.
taskset -c "$SERVER_CPUS" "$BENCH_SERVER" --token "$token" --log-file "$work/quiet.log" \
  --log-level info >"$work/quiet-port" &
quiet_pid=$!
read -r _ quiet_port <"$work/quiet-port"

# nginx: 4 workers, one 60-byte JSON file, keep-alive without a request cap.
nginx_port=$(free_port)
mkdir -p "$work/html" "$work/logs"
printf '{"code":0,"message":"ok","data":{"status":"ok"},"success":1}' >"$work/html/health.json"
chmod 644 "$work/html/health.json"
cat >"$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/v1/health {
      default_type application/json;
      alias $work/html/health.json;
    }
  }
}
CONF
taskset -c "$SERVER_CPUS" "$NGINX" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$nginx_port/api/v1/health" >/dev/null 2>&1 && break
  sleep 0.1
done

check() {
  curl -fs "$@" >/dev/null || { echo "http_bench: no answer from $*" >&2; exit 1; }
}
check -H "X-Quorvel-Sidecar-Token: $token" "http://127.0.0.1:$our_port/api/v1/health"
check "http://127.0.0.1:$nginx_port/api/v1/health"
echo "ours:  $(curl -s -H "X-Quorvel-Sidecar-Token: $token" "http://127.0.0.1:$our_port/api/v1/health")"
echo "nginx: $(curl -s "http://127.0.0.1:$nginx_port/api/v1/health")"
echo "servers and nginx on CPUs $SERVER_CPUS, wrk -t$THREADS -c$CONNECTIONS on CPUs $CLIENT_CPUS, $ROUNDS rounds of $DURATION"

run_wrk() {  # url [header]; prints "rate p99-in-microseconds"
  local out
  if [ $# -gt 1 ]; then
    out=$(on_client_cpus wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "$2" "$1")
  else
    out=$(on_client_cpus wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$1")
  fi
  echo "$out" >>"$work/wrk.txt"
  if echo "$out" | grep -q "Non-2xx\|Socket errors"; then echo "http_bench: error answers during the run" >&2; echo "$out" >&2; exit 1; fi
  echo "$out" | awk '
    /Requests\/sec/ { rate = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = v * (unit == "s" ? 1e6 : unit == "ms" ? 1e3 : 1)
    }
    END { printf "%s %.0f\n", rate, p99 }'
}

hold() {  # port idle streams name: holds background load until the script ends
  local fifo="$work/hold-$4"
  mkfifo "$fifo" "$fifo.out"
  taskset -c "$CLIENT_CPUS" python3 bench/http_bench_hold.py --port "$1" --token "$token" \
    --idle "$2" --streams "$3" <"$fifo" >"$fifo.out" &
  hold_pids+=($!)
  exec {keep}>"$fifo"  # stdin of the holder stays open until the script exits
  read -r line <"$fifo.out"
  echo "$4 background: $line"
}
proc_field() {  # pid field: a field of /proc/<pid>/status
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}
# The median of the numbers on standard input, with the lowest and the highest.
spread() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f (%.3f-%.3f)", m, v[1], v[NR] }'
}

# A short warm-up of each, then the measured rounds.
token_header="X-Quorvel-Sidecar-Token: $token"
on_client_cpus wrk -t2 -c16 -d2s -H "$token_header" "http://127.0.0.1:$our_port/api/v1/health" >/dev/null
on_client_cpus wrk -t2 -c16 -d2s -H "$token_header" "http://127.0.0.1:$quiet_port/api/v1/health" >/dev/null
on_client_cpus wrk -t2 -c16 -d2s "http://127.0.0.1:$nginx_port/api/v1/health" >/dev/null
if [ $((IDLE + STREAMS)) -gt 0 ]; then
  hold "$our_port" "$IDLE" "$STREAMS" ours
  hold "$quiet_port" "$IDLE" "$STREAMS" ours-log-off
  hold "$nginx_port" $((IDLE + STREAMS)) 0 nginx
fi
printf '%-6s %12s %9s %12s %9s %12s %9s\n' round ours p99-us log-off p99-us nginx p99-us
: >"$work/rounds.txt"
for round in $(seq "$ROUNDS"); do
  read -r our_rate our_p99 < <(run_wrk "http://127.0.0.1:$our_port/api/v1/health" "$token_header")
  read -r nginx_rate nginx_p99 < <(run_wrk "http://127.0.0.1:$nginx_port/api/v1/health")
  read -r quiet_rate quiet_p99 < <(run_wrk "http://127.0.0.1:$quiet_port/api/v1/health" "$token_header")
  printf '%-6s %12s %9s %12s %9s %12s %9s\n' "$round" "$our_rate" "$our_p99" "$quiet_rate" \
    "$quiet_p99" "$nginx_rate" "$nginx_p99"
  echo "$our_rate $our_p99 $quiet_rate $quiet_p99 $nginx_rate $nginx_p99" >>"$work/rounds.txt"
done
our_threads=$(proc_field "$server_pid" Threads)
our_rss_kb=$(proc_field "$server_pid" VmRSS)
kill "$server_pid" && wait "$server_pid" || true  # its log written out and closed
server_pid=""
logged=$(cat "$log_dir"/requests*.log | wc -l)

ratio() { awk "{ print (\$$1) / (\$$2) }" "$work/rounds.txt"; }
echo "ratios over $ROUNDS rounds, median (lowest-highest):"
echo "  ours / nginx, request log on:     $(ratio 1 5 | spread)   p99 ours / nginx: $(ratio 2 6 | spread)"
echo "  ours / nginx, request log off:    $(ratio 3 5 | spread)   p99 ours / nginx: $(ratio 4 6 | spread)"
echo "  ours with the log on / log off:   $(ratio 1 3 | spread)"
echo "request-log lines written: $logged"
echo "ours after the run: threads $our_threads, RSS $((our_rss_kb / 1024)) MiB"
