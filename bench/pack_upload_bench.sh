#!/usr/bin/env bash
# Resident memory of the whole server (`serve`) while it takes one pack archive upload of
# 512 MiB at POST /api/v1/packs/import: the server's peak resident size (VmHWM) during the
# upload against its resident size just before it, in the same run, and the growth set
# against the file's size. The file is 512 MiB of random bytes under a .qvpack name, so the
# server reads it whole, hands it to the pack service once and is refused it at the
# container check (400); a real archive of that size only adds the service's own decoding.
#
#   bench/pack_upload_bench.sh
#   PLUVO_SERVER=build/bin/pluvo-server bench/pack_upload_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${PLUVO_BENCH_BUILD_DIR:-build-release}
MIB=${MIB:-512}

source bench/bench_tools.sh
SERVER=$(bench_server_binary "$BUILD_DIR")

bench_begin_work

status_kb() {  # pid field
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
reset_peak() {  # pid: the peak becomes the current resident size
  echo 5 >"/proc/$1/clear_refs"
}

head -c "$((MIB << 20))" /dev/urandom >"$work/big.qvpack"

port=$(bench_free_port)
mkdir -p "$work/home"
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" NO_COLOR=1 \
  TMPDIR="$work" QUORVEL_SERVER_PORT="$port" "$SERVER" serve --workspace "$work/ws" \
  >"$work/console.log" 2>&1 &
server_pid=$!
base="http://127.0.0.1:$port/api/v1"
bench_wait_health "$base/health"
curl -fs "$base/packs" >/dev/null

reset_peak "$server_pid"
rss_before=$(status_kb "$server_pid" VmRSS)
start=$(date +%s.%N)
answer=$(curl -s -X POST "$base/packs/import" -F "file=@$work/big.qvpack" -w ' HTTP %{http_code}')
end=$(date +%s.%N)
hwm=$(status_kb "$server_pid" VmHWM)
rss_after=$(status_kb "$server_pid" VmRSS)
growth=$((hwm - rss_before))
echo "upload: $MIB MiB, answer ${answer: -8} ($(echo "$answer" | head -c 120))"
echo "upload: $(python3 -c "print(f'{$end - $start:.2f}')") s"
echo "upload: server rss idle $((rss_before / 1024)) MiB, peak $((hwm / 1024)) MiB, after $((rss_after / 1024)) MiB"
echo "upload: peak growth $((growth / 1024)) MiB = $(python3 -c "print(f'{$growth / ($MIB * 1024):.2f}')") x the file"

kill -INT "$server_pid"
wait "$server_pid" || true
server_pid=""
