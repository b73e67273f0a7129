#!/usr/bin/env bash
# Downloads over the service's throttled links: the emulator caps each download connection
# (--rate-limit) and delays the first byte of every answer (--latency), as the service does for
# ordinary members. Measured in the same run, on the same link with the same headers:
#   - `netdrift download --connections N` (default 8);
#   - `aria2c -xN -sN`, the peer (Debian's aria2, installed by scripts/install-deps.sh);
#   - `netdrift download`, the single stream.
# Then, unthrottled, a download --connections N of a larger file with connection resets injected
# on some ranges: it must come back whole.
#
#   bench/download_parallel.sh [SIZE_MIB] [RATE_MIB] [LATENCY_MS] [CONNECTIONS] [RESET_MIB]
#   (defaults: 512 MiB at 20 MiB/s per connection, 30 ms, 8 connections; resets on 1024 MiB)
#
# Goals: netdrift/aria2c >= 1.0 and netdrift/single stream >= 6. Exits 1 below either.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
size_mib=${1:-512}
rate_mib=${2:-20}
latency_ms=${3:-30}
connections=${4:-8}
reset_mib=${5:-1024}
command -v aria2c > /dev/null || { echo "aria2c is not installed (scripts/install-deps.sh installs it)" >&2; exit 2; }

mkdir -p "$work/seed" "$work/out"
echo "writing a ${size_mib} MiB file..." >&2
head -c "$((size_mib << 20))" /dev/urandom > "$work/seed/big.bin"
bench_start_emulator "$work/seed" --rate-limit "$((rate_mib << 20))" --latency "$latency_ms"
emulator_pid=${bench_pids[-1]}
bench_download_link_config
# aria2c takes the link from a file of its own, so that the token stays out of the process list.
url=$(sed -n 's/^url = "\(.*\)"$/\1/p' "$work/curl.cfg")
(umask 077 && printf '%s\n  out=aria.bin\n' "$url" > "$work/aria2.in")
want=$(md5sum < "$work/seed/big.bin" | cut -d' ' -f1)

# Peak resident memory of a command in KiB (GNU time), its time in seconds; checks the bytes.
measure() {
  local name=$1 out=$2
  shift 2
  rm -f "$out"
  local t
  t=$(seconds /usr/bin/time -f '%M' -o "$work/$name.rss" "$@")
  [[ $(md5sum < "$out" | cut -d' ' -f1) == "$want" ]] || { echo "$name: the bytes differ" >&2; exit 1; }
  echo "$t $(cat "$work/$name.rss")"
}

nd_parallel=("$netdrift" --config "$config" download --connections "$connections" /big.bin "$work/out/nd.bin")
aria=(aria2c -q -x "$connections" -s "$connections" --user-agent=pan.baidu.com --file-allocation=none
  --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -i "$work/aria2.in")
nd_single=("$netdrift" --config "$config" download /big.bin "$work/out/single.bin")

read -r t_aria rss_aria < <(measure aria "$work/out/aria.bin" "${aria[@]}")
read -r t_nd rss_nd < <(measure netdrift "$work/out/nd.bin" "${nd_parallel[@]}")
read -r t_single rss_single < <(measure single "$work/out/single.bin" "${nd_single[@]}")

mibps() { echo "scale=1; $size_mib / $1" | bc; }
ratio() { echo "scale=2; $2 / $1" | bc; }  # throughput ratio = reference time / measured time
echo "links: ${rate_mib} MiB/s per connection, ${latency_ms} ms to the first byte; file ${size_mib} MiB"
printf '%-40s %8s s %8s MiB/s  peak RSS %6s KiB\n' "aria2c -x$connections -s$connections (peer)" "$t_aria" \
  "$(mibps "$t_aria")" "$rss_aria"
printf '%-40s %8s s %8s MiB/s  peak RSS %6s KiB\n' "netdrift download (one stream)" "$t_single" \
  "$(mibps "$t_single")" "$rss_single"
printf '%-40s %8s s %8s MiB/s  peak RSS %6s KiB\n' "netdrift download --connections $connections" "$t_nd" \
  "$(mibps "$t_nd")" "$rss_nd"
r_aria=$(ratio "$t_nd" "$t_aria")
r_single=$(ratio "$t_nd" "$t_single")
echo "ratio netdrift/aria2c: $r_aria (goal >= 1.0); netdrift/one stream: $r_single (goal >= 6)"

# Resets on some ranges, unthrottled: the emulator drops the connection after 1 MiB on 40% of
# the byte requests, at most 12 times.
kill "$emulator_pid"
wait "$emulator_pid" 2> /dev/null || true
rm -rf "$work/seed" "$work/data" "$work/out"/*
mkdir -p "$work/seed"
echo "writing a ${reset_mib} MiB file..." >&2
head -c "$((reset_mib << 20))" /dev/urandom > "$work/seed/big.bin"
want=$(md5sum < "$work/seed/big.bin" | cut -d' ' -f1)
bench_start_emulator "$work/seed"
curl -sf -X POST "$base/_emulator/fault" -d '{"endpoint":"bytes","kind":"drop_during_body","bytes":1048576,
  "probability":0.4,"count":12,"seed":5}' > /dev/null
before=$(curl -sf "$base/_emulator/counts" | json_field ".get('bytes', 0)")
read -r t_reset _ < <(measure resets "$work/out/nd.bin" "${nd_parallel[@]}")
after=$(curl -sf "$base/_emulator/counts" | json_field ".get('bytes', 0)")
echo "resets: ${reset_mib} MiB with --connections $connections in ${t_reset} s, $((after - before)) byte requests," \
  "bytes identical"

(($(echo "$r_aria >= 1.0" | bc) && $(echo "$r_single >= 6" | bc))) || exit 1
