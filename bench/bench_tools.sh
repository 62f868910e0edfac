# Shared helpers of the benchmark scripts that run the real server: sourced, not run.
#
#   source bench/bench_tools.sh
#   bench_install_tools                      # wrk and nginx from Debian when missing
#   bench_install_python_module psycopg2 python3-psycopg2
#   SERVER=$(bench_server_binary build-release)
#   bench_start_nginx "$work/nginx" "$port"  # sets BENCH_NGINX_PID

bench_install_tools() {
  local need=()
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
  command -v curl >/dev/null || need+=(curl)
  if [ ${#need[@]} -gt 0 ]; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${need[@]}" >/dev/null
  fi
}

# A Python module from its Debian package when it does not import; sets BENCH_PYTHON to a
# python3 that imports it (Debian's own when the one on PATH is another installation).
bench_install_python_module() {
  local module=$1 package=$2
  BENCH_PYTHON=python3
  python3 -c "import $module" 2>/dev/null && return
  BENCH_PYTHON=/usr/bin/python3
  "$BENCH_PYTHON" -c "import $module" 2>/dev/null && return
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "$package" >/dev/null
}

# PLUVO_SERVER when set, else pluvo-server built Release in the given tree.
bench_server_binary() {
  if [ -n "${PLUVO_SERVER:-}" ]; then
    echo "$PLUVO_SERVER"
    return
  fi
  local dir=$1
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUVO_BUILD_TESTS=OFF >/dev/null
  fi
  ninja -C "$dir" pluvo-server >/dev/null
  echo "$dir/bin/pluvo-server"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

bench_wait_health() {  # url: waits up to 10 s for a 200 answer
  for _ in $(seq 200); do
    curl -fs "$1" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "bench: no answer from $1" >&2
  return 1
}

# nginx with 4 workers answering /api/v1/health with a 60-byte JSON file, every request
# written to its access log (logs/access.log below dir); other files of dir/html as they are.
bench_start_nginx() {  # dir port
  local dir=$1 port=$2
  local nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$dir/html" "$dir/logs" "$dir/tmp"
  chmod 755 "$dir" "$dir/html"
  printf '{"code":0,"message":"ok","data":{"status":"ok"},"success":1}' >"$dir/html/health.json"
  chmod 644 "$dir/html/health.json"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 4;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $dir/logs/access.log;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$port;
    location = /api/v1/health {
      default_type application/json;
      alias $dir/html/health.json;
    }
    location / {
      root $dir/html;
    }
  }
}
CONF
  "$nginx" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  BENCH_NGINX_PID=$!
  bench_wait_health "http://127.0.0.1:$port/api/v1/health"
}

# Makes the run's directory $work; at exit the processes in $server_pid and $nginx_pid
# are stopped and the directory removed.
bench_begin_work() {
  work=$(mktemp -d)
  chmod 755 "$work"
  server_pid=""
  nginx_pid=""
  trap bench_end_work EXIT
}

bench_end_work() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# For a bench of the real server: SERVER, the binary of $PLUVO_SERVER or of a release build in
# build_dir; the run's directory, as bench_begin_work makes it; room for many connections.
bench_serve_setup() {  # build_dir
  SERVER=$(readlink -f "$(bench_server_binary "$1")")
  bench_begin_work
  ulimit -n 65536 2>/dev/null || ulimit -n 16384 2>/dev/null || true
}

# Starts `serve` of $SERVER on a fresh workspace in $work/<name>, as user when one is given
# (with a limit of 600 processes); sets port and server_pid (the server itself, not a
# wrapper). bench_stop_serve stops it.
bench_start_serve() {  # name [user]
  port=$(bench_free_port)
  local dir="$work/$1"
  mkdir -p "$dir/home" "$dir/tmp"
  local run=()
  if [ -n "${2:-}" ]; then
    chown -R "$2" "$dir"
    # The limit counts every process and thread of the user: the server's threads.
    run=(prlimit --nproc=600:600 setpriv --reuid="$2" --regid="$(id -g "$2")" --clear-groups)
  fi
  env -i PATH=/usr/bin:/bin HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/config" NO_COLOR=1 \
    TMPDIR="$dir/tmp" QUORVEL_SERVER_PORT="$port" "${run[@]}" "$SERVER" serve \
    --workspace "$dir/ws" >"$dir/console.log" 2>&1 &
  server_pid=$!
  bench_wait_health "http://127.0.0.1:$port/api/v1/health"
  # The wrappers exec into the server: the pid is the server's.
}

bench_stop_serve() {
  kill -INT "$server_pid" 2>/dev/null || true
  wait "$server_pid" || true
  server_pid=""
}
