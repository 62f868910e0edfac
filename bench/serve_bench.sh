#!/usr/bin/env bash
# Throughput and tail latency of the whole server (`serve` on an empty workspace, Release
# build) against nginx with its access log on, in one run, alternated round by round.
#
# Two settings of ours: the default log level (API requests are logged at debug, so none
# reach the log) and request logging on (QUORVEL_LOG_LEVEL=debug: every request's line goes
# to the daily log file and to the console, which is a file here). nginx runs 4 workers and
# serves a 60-byte JSON file, writing every request to its access log. wrk runs with 64
# keep-alive connections. After each setting the server is stopped in order and the lines
# of its log are counted against the requests answered.
#
#   bench/serve_bench.sh                     # 3 rounds of 5 s per setting
#   ROUNDS=5 DURATION=10s bench/serve_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server bench/serve_bench.sh   # an existing binary
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}

source bench/bench_tools.sh
bench_install_tools
SERVER=$(bench_server_binary "$BUILD_DIR")

bench_begin_work

nginx_port=$(bench_free_port)
bench_start_nginx "$work/nginx" "$nginx_port"
nginx_pid=$BENCH_NGINX_PID
nginx_url="http://127.0.0.1:$nginx_port/api/v1/health"

run_wrk() {  # url; prints "rate p99_ms requests"
  local out
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$1")
  echo "$out" >>"$work/wrk.txt"
  if echo "$out" | grep -q "Non-2xx\|Socket errors"; then
    echo "serve_bench: errors during the run" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$out" | awk '
    /Requests\/sec/ { rate = $2 }
    $1 == "99%" { v = $2; f = 1
      if (v ~ /us$/) f = 0.001; else if (v ~ /ms$/) f = 1; else if (v ~ /s$/) f = 1000
      gsub(/[a-z]+$/, "", v); p99 = v * f }
    / requests in / { n = $1 }
    END { printf "%s %.3f %s\n", rate, p99, n }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Room for every line of the run: retention would otherwise delete the oldest parts.
printf 'log_max_total_mib: 65536\n' >"$work/server.yaml"

results=()
for level in default debug; do
  ws="$work/ws-$level"
  port=$(bench_free_port)
  env_level=()
  if [ "$level" = debug ]; then env_level=(QUORVEL_LOG_LEVEL=debug); fi
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" NO_COLOR=1 \
    QUORVEL_SERVER_PORT="$port" "${env_level[@]}" \
    "$SERVER" serve --config "$work/server.yaml" --workspace "$ws" >"$work/console-$level.log" 2>&1 &
  server_pid=$!
  bench_wait_health "http://127.0.0.1:$port/api/v1/health"
  url="http://127.0.0.1:$port/api/v1/health"
  wrk -t2 -c16 -d2s "$url" >"$work/warm-$level.txt"
  wrk -t2 -c16 -d2s "$nginx_url" >/dev/null
  sent=$(awk '/ requests in / { print $1 }' "$work/warm-$level.txt")
  : >"$work/ours.txt"
  : >"$work/nginx.txt"
  for _ in $(seq "$ROUNDS"); do
    read -r rate p99 n < <(run_wrk "$url")
    echo "$rate $p99" >>"$work/ours.txt"
    sent=$((sent + n))
    read -r rate p99 _ < <(run_wrk "$nginx_url")
    echo "$rate $p99" >>"$work/nginx.txt"
  done
  kill -INT "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  logged=$(cat "$ws"/.quorvel-pluvo/logs/diagnostics/instance-*/server-*.log 2>/dev/null | grep -c '"msg":"http request"' || true)
  our_rate=$(awk '{ print $1 }' "$work/ours.txt" | median)
  our_p99=$(awk '{ print $2 }' "$work/ours.txt" | median)
  nginx_rate=$(awk '{ print $1 }' "$work/nginx.txt" | median)
  nginx_p99=$(awk '{ print $2 }' "$work/nginx.txt" | median)
  ratio=$(awk -v a="$our_rate" -v b="$nginx_rate" 'BEGIN { printf "%.2f", a / b }')
  results+=("$(printf '%-8s %12.0f %9.2f %12.0f %9.2f %7s %10s %10s' "$level" "$our_rate" \
    "$our_p99" "$nginx_rate" "$nginx_p99" "$ratio" "$sent" "$logged")")
done

echo "median of $ROUNDS alternated rounds, wrk -t$THREADS -c$CONNECTIONS -d$DURATION"
printf '%-8s %12s %9s %12s %9s %7s %10s %10s\n' level "ours req/s" "p99 ms" "nginx req/s" \
  "p99 ms" ratio answered "log lines"
for line in "${results[@]}"; do echo "$line"; done
echo "targets: default ratio >= 0.90; debug ratio >= 0.80 and p99 <= 2 ms;" \
  "debug log lines >= answered (readiness probes are logged too)"
