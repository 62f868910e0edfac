#!/usr/bin/env bash
# Peak resident memory of one document import preview in the whole server (`serve`, Release
# build): a Markdown file of exactly 32 MiB (headings every 40 lines, Chinese and ASCII
# prose, mention links) sent as one JSON body to the 65 MiB-capped preview route. The
# server's high-water mark (VmHWM) after the request, less its resident size (VmRSS) just
# before it, is set against the file's size; the time of the request is printed too.
#
#   bench/document_import_bench.sh
#   RUNS=3 bench/document_import_bench.sh          # a fresh server per run
#   PLUVO_SERVER=build/bin/pluvo-server bench/document_import_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-1}
BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}

source bench/bench_tools.sh
SERVER=$(bench_server_binary "$BUILD_DIR")

bench_begin_work

python3 - "$work/body.json" "$work/file.md" <<'PY'
import json, sys
limit = 32 * 1024 * 1024
parts, size, n = [], 0, 0
while True:
    n += 1
    chunk = f"## 第{n}场\n\n" + "".join(
        f"第{i}行：角色甲走进夜市，look around @[乙](mention://doc-none/section_x{n}) 然后离开。\n"
        for i in range(40)) + "\n"
    data = chunk.encode()
    if size + len(data) > limit:
        break
    parts.append(chunk)
    size += len(data)
text = "".join(parts)
text += "x" * (limit - len(text.encode()))
assert len(text.encode()) == limit
open(sys.argv[2], "w").write(text)
json.dump({"filename": "长篇.md", "content": text, "operationId": "bench-op"},
          open(sys.argv[1], "w"), ensure_ascii=False)
PY
file_bytes=$(stat -c %s "$work/file.md")
body_bytes=$(stat -c %s "$work/body.json")

status_kb() {  # pid field
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

for run in $(seq "$RUNS"); do
  ws="$work/ws$run"
  home="$work/home$run"
  mkdir -p "$home"
  port=$(bench_free_port)
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" NO_COLOR=1 \
    QUORVEL_SERVER_PORT="$port" "$SERVER" serve --workspace "$ws" >"$work/console$run.log" 2>&1 &
  server_pid=$!
  base="http://127.0.0.1:$port/api/v1"
  bench_wait_health "$base/health"
  project=$(curl -fs -X POST "$base/projects" -H 'Content-Type: application/json' \
    -d '{"name":"导入基准"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])')

  rss_before=$(status_kb "$server_pid" VmRSS)
  start=$(date +%s.%N)
  answer=$(curl -s -X POST "$base/projects/$project/workspace/document-import/preview" \
    -H 'Content-Type: application/json' --data-binary "@$work/body.json" \
    -w ' HTTP %{http_code}')
  end=$(date +%s.%N)
  hwm_after=$(status_kb "$server_pid" VmHWM)

  python3 - "$file_bytes" "$body_bytes" "$rss_before" "$hwm_after" "$start" "$end" "$answer" <<'PY'
import sys
file_bytes, body_bytes, rss, hwm = (int(v) for v in sys.argv[1:5])
seconds = float(sys.argv[6]) - float(sys.argv[5])
answer = sys.argv[7]
print(f"file {file_bytes / 2**20:.1f} MiB, body {body_bytes / 2**20:.1f} MiB, "
      f"request {seconds * 1000:.0f} ms, answer {answer[-8:]}: {answer[:160]}")
print(f"rss before {rss / 1024:.1f} MiB, peak after {hwm / 1024:.1f} MiB, "
      f"peak growth {(hwm - rss) / 1024:.1f} MiB = {(hwm - rss) * 1024 / file_bytes:.2f} x file")
PY
  kill -INT "$server_pid"
  wait "$server_pid" || true
  server_pid=""
done
