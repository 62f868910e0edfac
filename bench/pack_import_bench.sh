#!/usr/bin/env bash
# Peak resident memory of prompt pack imports in the whole server (`serve`, Release build).
# Two containers of about 500 MiB and 340 MiB are written by a small generator (the
# container's own encoding): one whose archive sums past the reader's bound and is refused
# after it is read, one of four 64 MiB members and a prompt that installs. Each is imported
# alone, then the first eight times at once; the server's high-water mark (VmHWM) less its
# resident size before (VmRSS) is printed with the time and the answers' statuses.
#
#   bench/pack_import_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server bench/pack_import_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}
PARALLEL=${PARALLEL:-8}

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

run=0
for case in "refused 1" "installed 1" "refused $PARALLEL"; do
  set -- $case
  run=$((run + 1))
  start_server "$run"
  measure "$1-x$2" "$work/$1.qvpack" "$2"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
done

bench_end_work
