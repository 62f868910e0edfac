#!/usr/bin/env bash
# Resident memory of the whole server (`serve`) under the two largest whole-body routes:
#  1. CLIENTS concurrent document-import previews that each announce a 190 MiB body and keep
#     sending it in 1 MiB pieces until the server answers: how many got 413, and the
#     server's peak resident size (VmHWM) against its resident size before them;
#  2. one model plug-in import of a 120 MiB stored package (the local echo plug-in and one
#     large file), from the request to the end of its queued install: the peak growth.
#
#   bench/body_limits_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server bench/body_limits_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

CLIENTS=${CLIENTS:-16}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}

source bench/bench_tools.sh
SERVER=$(bench_server_binary "$BUILD_DIR")

bench_begin_work

status_kb() {  # pid field
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
reset_peak() {  # pid: the peak becomes the current resident size
  echo 5 >"/proc/$1/clear_refs"
}

port=$(bench_free_port)
mkdir -p "$work/home"
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" NO_COLOR=1 \
  TMPDIR="$work" QUORVEL_SERVER_PORT="$port" "$SERVER" serve --workspace "$work/ws" \
  >"$work/console.log" 2>&1 &
server_pid=$!
base="http://127.0.0.1:$port/api/v1"
bench_wait_health "$base/health"
project=$(curl -fs -X POST "$base/projects" -H 'Content-Type: application/json' \
  -d '{"name":"上限基准"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])')

# 1. Concurrent previews of 190 MiB.
reset_peak "$server_pid"
rss_before=$(status_kb "$server_pid" VmRSS)
python3 - "$port" "$project" "$CLIENTS" <<'PY'
import socket, sys, threading
port, project, clients = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
length = 190 * 2**20
piece = b"a" * 2**20
statuses = []
def preview():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"POST /api/v1/projects/{project}/workspace/document-import/preview HTTP/1.1\r\n"
               f"Host: 127.0.0.1\r\nContent-Type: application/json\r\n"
               f"Content-Length: {length}\r\n\r\n").encode() + b'{"filename":"a.md","content":"')
    s.settimeout(60)
    sent = 0
    try:
        while sent < length:
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        pass  # the server answered and closed
    answer = b""
    try:
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    statuses.append(answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.1 ") else "none")
    s.close()
threads = [threading.Thread(target=preview) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print(f"previews: {clients} x 190 MiB, answers {sorted(statuses)}")
PY
hwm=$(status_kb "$server_pid" VmHWM)
echo "previews: server rss before $((rss_before / 1024)) MiB, peak $((hwm / 1024)) MiB, growth $(((hwm - rss_before) / 1024)) MiB"

# 2. A 120 MiB plug-in import.
python3 - "$work/plugin.zip" services/server/internal/service/pluginstore/testdata/local-echo <<'PY'
import os, sys, zipfile
out, src = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
    z.write(os.path.join(src, "manifest.json"), "manifest.json")
    info = zipfile.ZipInfo("bin/echo")
    info.external_attr = 0o755 << 16
    z.writestr(info, open(os.path.join(src, "bin/echo"), "rb").read())
    with z.open("data.bin", "w", force_zip64=True) as f:
        block = bytes(range(256)) * 4096
        for _ in range(120):
            f.write(block)
PY
zip_bytes=$(stat -c %s "$work/plugin.zip")
reset_peak "$server_pid"
rss_before=$(status_kb "$server_pid" VmRSS)
answer=$(curl -s -X POST "$base/settings/model-plugins/import" -H 'X-Model-Plugin-Trust: local-code' \
  -H 'Content-Type: application/zip' --data-binary "@$work/plugin.zip" -w ' HTTP %{http_code}')
state=""
for _ in $(seq 600); do
  state=$(curl -fs "$base/settings/model-plugins" | python3 -c '
import json, sys
ops = [o for o in json.load(sys.stdin)["data"]["operations"] if o["pluginId"] == "local.echo"]
print(ops[0]["state"] if ops else "none")')
  case "$state" in completed|failed|none) break ;; esac
  sleep 0.1
done
hwm=$(status_kb "$server_pid" VmHWM)
echo "plug-in import: package $((zip_bytes / 1048576)) MiB, answer ${answer: -8}, operation $state"
echo "plug-in import: server rss before $((rss_before / 1024)) MiB, peak $((hwm / 1024)) MiB, growth $(((hwm - rss_before) / 1024)) MiB"

kill -INT "$server_pid"
wait "$server_pid" || true
server_pid=""
