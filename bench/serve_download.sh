#!/usr/bin/env bash
# Throughput of one large GET through `netdrift serve` against the direct download of the same
# bytes from the emulator (the service that serve reads from), both with curl in the same run on
# loopback, alternating which goes first. Checks the bytes, prints each round's rates and the
# processor time each process spent per GiB, serve's peak resident memory and the ratio of the
# best rates serve/direct.
#
#   bench/serve_download.sh [SIZE_MIB] [ROUNDS]      (defaults: 1024 MiB, 3; BUILD_DIR as lib.sh)
#
# With four or more processors the emulator, serve and curl each get processors of their own
# (taskset), so that the figure measures serve rather than the competition for processors; with
# fewer, all share them, and the processor times show where the time goes.
#
# Target: ratio >= 0.9. Exits 1 below it.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
size_mib=${1:-1024}
rounds=${2:-3}
bytes=$((size_mib << 20))
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/seed"
echo "writing a ${size_mib} MiB file..." >&2
head -c "$bytes" /dev/urandom > "$work/seed/big.bin"
bench_start_emulator "$work/seed"
emulator_pid=${bench_pids[-1]}

# Processors: emulator, serve (it receives and sends on two threads) and curl apart when there
# are enough of them.
pinned=false
if (($(nproc) >= 4)); then
  pinned=true
  taskset -a -pc 0 "$emulator_pid" > /dev/null
fi
client() { if $pinned; then taskset -c 3 "$@"; else "$@"; fi; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

bench_download_link_config

addr=127.0.0.1:$(free_port)
"$netdrift" --config "$config" serve --addr "$addr" > "$work/serve.out" 2> "$work/serve.err" &
serve_pid=$!
bench_pids+=($serve_pid)
if $pinned; then taskset -a -pc 1,2 "$serve_pid" > /dev/null; fi
for _ in $(seq 100); do curl -sf -o /dev/null "http://$addr/" && break; sleep 0.1; done
curl -sf -o /dev/null "http://$addr/" || { echo "serve did not start:" >&2; cat "$work/serve.err" >&2; exit 2; }

# Both paths deliver the seeded bytes.
curl -sf --max-time 300 -o "$work/via-serve.bin" "http://$addr/big.bin"
cmp "$work/via-serve.bin" "$work/seed/big.bin" || { echo "serve's bytes differ from the seed" >&2; exit 1; }
rm -f "$work/via-serve.bin"

# rate [curl options...]: bytes per second of one whole download into /dev/null, bounded by
# curl's own time limit, checking that every byte arrived. Also records the processor seconds
# per GiB of curl, the emulator and serve during it in $work/cpu.
rate() {
  local out e0 s0 e1 s1
  e0=$(ticks "$emulator_pid") s0=$(ticks "$serve_pid")
  out=$(client /usr/bin/time -f '%U %S' -o "$work/curl.time" \
    curl -sf --max-time 300 "$@" -o /dev/null -w '%{size_download} %{speed_download}') || {
    echo "download failed" >&2
    return 1
  }
  e1=$(ticks "$emulator_pid") s1=$(ticks "$serve_pid")
  [[ ${out% *} == "$bytes" ]] || { echo "short download: $out" >&2; return 1; }
  python3 - "$(tail -n1 "$work/curl.time")" "$((e1 - e0))" "$((s1 - s0))" "$hz" "$size_mib" > "$work/cpu" << 'PY'
import sys
u, s = map(float, sys.argv[1].split())
hz, gib = int(sys.argv[4]), int(sys.argv[5]) / 1024
emu, srv = int(sys.argv[2]) / hz, int(sys.argv[3]) / hz
print(f"cpu s/GiB: curl {(u + s) / gib:.2f}, emulator {emu / gib:.2f}, serve {srv / gib:.2f}")
PY
  echo "${out#* }"
}
serve_rate() {
  # Serve's resident memory every 100 ms while it streams.
  (while :; do awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status" >> "$work/rss.txt"; sleep 0.1; done) &
  local sampler=$! r
  r=$(rate "http://$addr/big.bin") || r=""
  kill "$sampler" 2> /dev/null || true
  wait "$sampler" 2> /dev/null || true
  [[ -n $r ]] && echo "$r"
}
direct_rate() { rate -K "$work/curl.cfg"; }

best_serve=0 best_direct=0
for round in $(seq "$rounds"); do
  # Alternate the order so that neither path always meets a warm or a cold page cache.
  if ((round % 2)); then
    d=$(direct_rate); d_cpu=$(cat "$work/cpu"); s=$(serve_rate); s_cpu=$(cat "$work/cpu")
  else
    s=$(serve_rate); s_cpu=$(cat "$work/cpu"); d=$(direct_rate); d_cpu=$(cat "$work/cpu")
  fi
  python3 -c "print(f'round $round: serve {$s/2**20:.0f} MiB/s, direct {$d/2**20:.0f} MiB/s, ratio {$s/$d:.2f}')"
  echo "  through serve: $s_cpu"
  echo "  direct:        ${d_cpu%, serve*}"
  best_serve=$(python3 -c "print(max($best_serve, $s))")
  best_direct=$(python3 -c "print(max($best_direct, $d))")
done
peak_kib=$(sort -n "$work/rss.txt" | tail -n1)

kill -INT "$serve_pid"
wait "$serve_pid" || { echo "serve exited with status $? after SIGINT" >&2; exit 1; }

python3 - "$best_serve" "$best_direct" "$peak_kib" "$size_mib" << 'PY'
import sys
serve, direct, peak, size = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ratio = serve / direct
print(f"{size} MiB GET: serve {serve/2**20:.0f} MiB/s, direct from the emulator {direct/2**20:.0f} MiB/s, "
      f"ratio {ratio:.2f} (target >= 0.90); serve peak RSS {peak/1024:.1f} MiB")
sys.exit(0 if ratio >= 0.9 else 1)
PY
