#!/usr/bin/env bash
# Prompt pack imports in the whole server (`serve`, Release build), two measurements:
#
# time:   a pack of about 50 MB (twelve 3 MiB images declared in its manifest) imported
#         RUNS times under distinct ids, against `unzip` of the same archive in the same
#         run; the medians and their ratio are printed.
# memory: two containers of about 500 MiB and 340 MiB are written by a small generator (the
#         container's own encoding): one whose archive sums past the reader's bound and is
#         refused after it is read, one of four 64 MiB members and a prompt that installs.
#         Each is imported alone, then the first eight times at once; the server's
#         high-water mark (VmHWM) less its resident size before (VmRSS) is printed with the
#         time and the answers' statuses.
#
#   bench/pack_import_bench.sh
#   PACK_BENCH=time PLUVO_SERVER=build/bin/pluvo-server bench/pack_import_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}
PARALLEL=${PARALLEL:-8}
RUNS=${RUNS:-7}
PACK_BENCH=${PACK_BENCH:-all}  # time, memory or all

source bench/bench_tools.sh
SERVER=$(bench_server_binary "$BUILD_DIR")

bench_begin_work

# The container: "QVPK", a version byte and the archive scrambled byte by byte, as base64
# in the container's alphabet.
cat >"$work/encode.c" <<'C'
#include <stdint.h>
#include <stdio.h>
static const char A[] = "ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210zyxwvutsrqponmlkjihgfedcba+/";
static uint8_t s(uint8_t v, size_t i) {
  v ^= (uint8_t)((i * 167u + 73u + (i >> 8)) & 0xFFu);
  unsigned r = 1u + (unsigned)(i % 7u);
  return (uint8_t)((v << r) | (v >> (8u - r)));
}
int main(void) {
  static uint8_t in[3 << 20];
  static char out[4 << 20];
  size_t i = 0, n;
  fputs("QVPK\3", stdout);
  while ((n = fread(in, 1, sizeof in, stdin)) > 0) {
    size_t o = 0, k = 0;
    for (; k + 3 <= n; k += 3, i += 3) {
      uint32_t g = (uint32_t)s(in[k], i) << 16 | (uint32_t)s(in[k + 1], i + 1) << 8 | s(in[k + 2], i + 2);
      out[o++] = A[g >> 18 & 63]; out[o++] = A[g >> 12 & 63]; out[o++] = A[g >> 6 & 63]; out[o++] = A[g & 63];
    }
    if (k < n) {
      uint32_t g = (uint32_t)s(in[k], i) << 16;
      if (n - k == 2) g |= (uint32_t)s(in[k + 1], i + 1) << 8;
      out[o++] = A[g >> 18 & 63]; out[o++] = A[g >> 12 & 63];
      out[o++] = n - k == 2 ? A[g >> 6 & 63] : '='; out[o++] = '=';
      i += n - k;
    }
    fwrite(out, 1, o, stdout);
  }
  return 0;
}
C
cc -O2 -o "$work/encode" "$work/encode.c"

status_kb() {  # pid field
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

start_server() {  # run
  local home="$work/home$1"
  mkdir -p "$home"
  port=$(bench_free_port)
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" NO_COLOR=1 \
    QUORVEL_SERVER_PORT="$port" "$SERVER" serve --workspace "$work/ws$1" >"$work/console$1.log" 2>&1 &
  server_pid=$!
  base="http://127.0.0.1:$port/api/v1"
  bench_wait_health "$base/health" || { tail -5 "$work/console$1.log"; return 1; }
}

measure() {  # label file count
  local label=$1 file=$2 count=$3
  local before after start end
  before=$(status_kb "$server_pid" VmRSS)
  start=$(date +%s.%N)
  local clients=()
  for i in $(seq "$count"); do
    curl -s -o /dev/null -w '%{http_code}\n' -X POST "$base/packs/import" \
      -F "file=@$file;filename=$(basename "$file")" >"$work/status.$label.$i" &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  end=$(date +%s.%N)
  after=$(status_kb "$server_pid" VmHWM)
  python3 - "$label" "$(stat -c %s "$file")" "$count" "$before" "$after" "$start" "$end" \
    "$(cat "$work"/status."$label".* | sort | uniq -c | tr '\n' ' ')" <<'PY'
import sys
label, size, count, before, after = sys.argv[1], *(int(v) for v in sys.argv[2:6])
seconds = float(sys.argv[7]) - float(sys.argv[6])
print(f"{label}: {count} x {size / 2**20:.0f} MiB in {seconds:.1f} s, statuses {sys.argv[8]}; "
      f"rss before {before / 1024:.0f} MiB, peak {after / 1024:.0f} MiB, "
      f"growth {(after - before) / 1024:.0f} MiB")
PY
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

time_case() {
  python3 - "$work" "$RUNS" <<'PY'
import hashlib, json, os, sys, zipfile
work, runs = sys.argv[1], int(sys.argv[2])
MiB = 1 << 20
blobs = [b"\x89PNG\r\n\x1a\n" + os.urandom(3 * MiB - 8) for _ in range(12)]
resources = []
for i, blob in enumerate(blobs):
    resources.append({"id": hashlib.sha256(blob).hexdigest(), "name": f"still{i}.png",
                      "kind": "image", "mimeType": "image/png", "size": len(blob)})
for run in range(runs):
    manifest = {"id": f"timed-{run}", "name": "Timed", "version": "1", "resources": resources}
    with zipfile.ZipFile(f"{work}/timed{run}.zip", "w", zipfile.ZIP_STORED) as z:
        for r, blob in zip(resources, blobs):
            z.writestr("resources/" + r["id"], blob)
        z.writestr("pack.json", json.dumps(manifest))
        z.writestr("prompts/a.md", "---\nid: a\nname: A\n---\nA\n")
PY
  for run in $(seq 0 $((RUNS - 1))); do
    "$work/encode" <"$work/timed$run.zip" >"$work/timed$run.qvpack"
  done
  start_server time
  local import_s=() unzip_s=() status
  for run in $(seq 0 $((RUNS - 1))); do
    rm -rf "$work/unzipped"
    local t0 t1
    t0=$(date +%s.%N)
    unzip -q -o "$work/timed$run.zip" -d "$work/unzipped"
    t1=$(date +%s.%N)
    unzip_s+=("$(echo "$t1 - $t0" | bc -l)")
    status=$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -X POST \
      "$base/packs/import" -F "file=@$work/timed$run.qvpack;filename=timed$run.qvpack")
    if [ "${status%% *}" != 200 ]; then
      echo "import $run answered ${status%% *}: $(head -c 300 "$work/answer")" >&2
      return 1
    fi
    import_s+=("${status#* }")
  done
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  local import_med unzip_med
  import_med=$(printf '%s\n' "${import_s[@]}" | median)
  unzip_med=$(printf '%s\n' "${unzip_s[@]}" | median)
  python3 - "$(stat -c %s "$work/timed0.qvpack")" "$(stat -c %s "$work/timed0.zip")" \
    "$RUNS" "$import_med" "$unzip_med" <<'PY'
import sys
pack, archive, runs = (int(v) for v in sys.argv[1:4])
imp, unz = float(sys.argv[4]), float(sys.argv[5])
print(f"time: import of a {pack / 1e6:.1f} MB pack ({archive / 1e6:.1f} MB archive), "
      f"median of {runs}: {imp * 1000:.0f} ms; unzip of its archive {unz * 1000:.0f} ms; "
      f"ratio {imp / unz:.2f}x")
PY
  rm -f "$work"/timed*.zip "$work"/timed*.qvpack
  rm -rf "$work/unzipped" "$work/wstime" "$work/hometime"
}

memory_cases() {
  python3 - "$work" <<'PY'
import os, sys, zipfile
work = sys.argv[1]
def write(name, blobs):
    with zipfile.ZipFile(f"{work}/{name}.zip", "w", zipfile.ZIP_STORED) as z:
        z.writestr("pack.json", '{"id":"bench-%s","name":"Bench","version":"1"}' % name)
        z.writestr("prompts/a.md", "---\nid: a\nname: A\n---\nA\n")
        for i, size in enumerate(blobs):
            z.writestr(f"notes/blob{i}.bin", os.urandom(size))
MiB = 1 << 20
write("refused", [64 * MiB] * 5 + [55 * MiB])   # 375 MiB of members: past the 272 MiB bound
write("installed", [64 * MiB] * 4)              # 256 MiB of members
PY
  for name in refused installed; do
    "$work/encode" <"$work/$name.zip" >"$work/$name.qvpack"
    rm "$work/$name.zip"
  done
  local run=0
  for case in "refused 1" "installed 1" "refused $PARALLEL"; do
    set -- $case
    run=$((run + 1))
    start_server "$run"
    measure "$1-x$2" "$work/$1.qvpack" "$2"
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  done
}

case "$PACK_BENCH" in
  time) time_case ;;
  memory) memory_cases ;;
  *) time_case; memory_cases ;;
esac

bench_end_work
