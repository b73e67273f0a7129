#!/usr/bin/env bash
# A download killed (SIGKILL) at about half and run again: the second run must fetch at most the
# missing half plus one range per connection, and the file must come back whole. The bytes a
# run fetched are counted on the loopback interface of a network namespace of the benchmark's
# own (bodies, headers and TCP's own bytes, so a little above the bodies), beside what the killed
# run's record named as on disk. Run as root, or under `unshare -rn` where that is allowed.
#
#   bench/download_resume.sh [SIZE_MIB] [CONNECTIONS] [RATE_MIB]
#   (defaults: 2048 MiB over 8 connections, each link throttled to 64 MiB/s)
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${BENCH_OWN_NET:-} ]]; then
  BENCH_OWN_NET=1 exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
source "$here/lib.sh"
size_mib=${1:-2048}
connections=${2:-8}
rate_mib=${3:-64}

mkdir -p "$work/seed" "$work/out"
echo "writing a ${size_mib} MiB file..." >&2
head -c "$((size_mib << 20))" /dev/urandom > "$work/seed/big.bin"
want=$(md5sum < "$work/seed/big.bin" | cut -d' ' -f1)
bench_start_emulator "$work/seed" --rate-limit "$((rate_mib << 20))"
emulator_pid=${bench_pids[-1]}
out=$work/out/big.bin
record=$out.netdrift-part.json
recorded() { [[ -s $record ]] && python3 -c "import json,sys; print(sum(b-a for a,b in json.load(open(sys.argv[1]))['done']))" "$record" 2> /dev/null || echo 0; }
served() { awk '$1 == "lo:" {print $10}' /proc/net/dev; }  # bytes sent on loopback

"$netdrift" --config "$config" download --connections "$connections" /big.bin "$out" &
pid=$!
half=$((size_mib << 19))
while (($(recorded) < half)); do
  kill -0 "$pid" 2> /dev/null || { echo "the download ended before half" >&2; exit 1; }
  sleep 0.05
done
kill -9 "$pid"
wait "$pid" 2> /dev/null || true
done_bytes=$(recorded)

curl -sf -X POST "$base/_emulator/link" -d '{"rate_limit":0}' > /dev/null
before=$(served)
t=$(seconds "$netdrift" --config "$config" download --connections "$connections" /big.bin "$out")
fetched=$(($(served) - before))
[[ $(md5sum < "$out" | cut -d' ' -f1) == "$want" ]] || { echo "the bytes differ" >&2; exit 1; }
[[ ! -e $out.netdrift-part && ! -e $record ]] || { echo "the part file is left" >&2; exit 1; }

size=$((size_mib << 20))
range=$(python3 -c "print(min(max(-(-$size // (2 * $connections)), 4 << 20), 64 << 20))")
bound=$((size - done_bytes + connections * range))
mib() { echo "scale=1; $1 / 1048576" | bc; }
echo "file ${size_mib} MiB over $connections connections; killed with $(mib "$done_bytes") MiB recorded on disk"
echo "re-run: $t s, fetched $(mib "$fetched") MiB (missing $(mib $((size - done_bytes))) MiB;" \
  "bound: missing + one $(mib "$range") MiB range per connection = $(mib "$bound") MiB)"
((fetched <= bound)) || { echo "fetched more than the bound" >&2; exit 1; }
