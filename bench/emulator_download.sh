#!/usr/bin/env bash
# Download throughput of netdrift-emulator against a static file server on loopback, both
# measured in the same run with curl on the same file. Prints each rate, the ratio and the
# emulator's peak resident memory.
#
#   bench/emulator_download.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
#
# Defaults: build, 1024 MiB, 3 rounds (the best round of each server counts). Uses nginx when
# it is installed, else `python3 -m http.server`. Exits 1 when the ratio is below 0.8.
set -euo pipefail
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

build=${1:-build}
size_mib=${2:-1024}
rounds=${3:-3}
emulator_bin=$build/emulator/netdrift-emulator
[[ -x $emulator_bin ]] || { echo "no $emulator_bin; build the netdrift-emulator target first" >&2; exit 2; }

tmp=${BENCH_TMP:-/tmp}
work=$(mktemp -d "$tmp/netdrift-bench-XXXXXX")
chmod 700 "$work"
# nginx's workers drop to another user, who cannot enter the private work folder: the file they
# serve lies in a folder of its own that everyone may read.
static=$(mktemp -d "$tmp/netdrift-bench-static-XXXXXX")
chmod 755 "$static"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work" "$static"
}
trap cleanup EXIT

mkdir -p "$work/seed"
echo "writing a ${size_mib} MiB file..." >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/seed/big.bin"
# A second name for the same bytes where the two folders share a file system, else a copy.
ln "$work/seed/big.bin" "$static/big.bin" 2>/dev/null || cp "$work/seed/big.bin" "$static/big.bin"
chmod 644 "$static/big.bin"

# The emulator copies the seed into its data directory before it prints its URL.
"$emulator_bin" --seed "$work/seed" --data "$work/data" > "$work/emu.out" 2> "$work/emu.err" &
emu_pid=$!
pids+=("$emu_pid")
for _ in $(seq 600); do [[ -s $work/emu.out ]] && break; sleep 0.1; done
emu=$(head -n1 "$work/emu.out")
[[ $emu == http://* ]] || { echo "emulator did not start:" >&2; cat "$work/emu.err" >&2; exit 2; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
if command -v nginx > /dev/null; then
  reference="nginx"
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<CONF
daemon off; worker_processes 1; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events {}
http { access_log off; sendfile on; client_body_temp_path $work/nginx;
  server { listen 127.0.0.1:$port; root $static; } }
CONF
  nginx -c "$work/nginx/nginx.conf" &
else
  reference="python3 -m http.server"
  (cd "$static" && exec python3 -m http.server --bind 127.0.0.1 "$port" > /dev/null 2>&1) &
fi
pids+=($!)
ready=""
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/big.bin" && { ready=1; break; }; sleep 0.1; done
[[ -n $ready ]] || {
  echo "$reference did not serve the file:" >&2
  cat "$work/nginx/error.log" >&2 2>/dev/null || true
  exit 2
}

token=$(curl -sf -X POST "$emu/_emulator/tokens" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
fsid=$(curl -sf "$emu/_emulator/stat?path=/big.bin" | python3 -c 'import json,sys; print(json.load(sys.stdin)["fs_id"])')
dlink=$(curl -sf "$emu/rest/2.0/xpan/multimedia?method=filemetas&dlink=1&fsids=%5B$fsid%5D&access_token=$token" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["list"][0]["dlink"])')

rate() {  # bytes per second of one download, checking that every byte arrived
  local out
  out=$(curl -sfL -A pan.baidu.com -o /dev/null -w '%{size_download} %{speed_download}' "$1")
  [[ ${out% *} == $((size_mib * 1024 * 1024)) ]] || { echo "short download from $1: $out" >&2; exit 2; }
  echo "${out#* }"
}

best_emu=0 best_ref=0
for round in $(seq "$rounds"); do
  # Alternate which goes first so that neither always meets a warm or a cold page cache.
  if ((round % 2)); then
    e=$(rate "$dlink&access_token=$token"); r=$(rate "http://127.0.0.1:$port/big.bin")
  else
    r=$(rate "http://127.0.0.1:$port/big.bin"); e=$(rate "$dlink&access_token=$token")
  fi
  python3 -c "print(f'round $round: emulator {$e/2**20:.0f} MiB/s, $reference {$r/2**20:.0f} MiB/s')"
  best_emu=$(python3 -c "print(max($best_emu, $e))")
  best_ref=$(python3 -c "print(max($best_ref, $r))")
done

# The emulator's peak resident set over the whole run, seeding included.
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$emu_pid/status" 2>/dev/null || echo 0)

python3 - "$best_emu" "$best_ref" "$reference" "${peak_kib:-0}" <<'PY'
import sys
emu, ref, name, peak = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
ratio = emu / ref
print(f"emulator {emu/2**20:.0f} MiB/s, {name} {ref/2**20:.0f} MiB/s, ratio {ratio:.2f} (target >= 0.80); "
      f"emulator peak RSS {peak/1024:.1f} MiB")
sys.exit(0 if ratio >= 0.8 else 1)
PY
