#!/usr/bin/env bash
# How closely --bwlimit holds its rate: a download and an upload each sized to take SECONDS at
# RATE_KIB KiB/s against the emulator on loopback (which is far faster than the limit), the
# download once over one connection and once over 4 that share the limit. Prints the achieved
# rate beside the limit. Checks that the bytes match.
#
#   bench/bwlimit.sh [RATE_KIB] [SECONDS]      (defaults: 4096 KiB/s, 10 s)
#
# Target: the achieved rate within 10 % of the limit.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
rate_kib=${1:-4096}
secs=${2:-10}
size=$((rate_kib * 1024 * secs))

mkdir -p "$work/seed"
head -c "$size" /dev/urandom > "$work/seed/big.bin"
bench_start_emulator "$work/seed"

nd() { "$netdrift" --config "$config" "$@"; }
limit=${rate_kib}k

report() {
  local what=$1 t=$2 achieved
  achieved=$(echo "scale=1; $size / 1024 / $t" | bc)
  printf '%-32s %8s s  %8s KiB/s  limit %s KiB/s  ratio %s\n' "$what" "$t" "$achieved" "$rate_kib" \
    "$(echo "scale=3; $achieved / $rate_kib" | bc)"
}

t=$(seconds nd download --bwlimit "$limit" /big.bin "$work/down.bin")
cmp "$work/down.bin" "$work/seed/big.bin" || { echo "download differs from the seed" >&2; exit 1; }
report "download, 1 connection" "$t"
rm -f "$work/down.bin"

t=$(seconds nd download --bwlimit ":$limit" --connections 4 /big.bin "$work/down.bin")
cmp "$work/down.bin" "$work/seed/big.bin" || { echo "download differs from the seed" >&2; exit 1; }
report "download, 4 connections" "$t"

# Fresh bytes: the service would take a file it already holds from its checksums alone.
head -c "$size" /dev/urandom > "$work/up.bin"
t=$(seconds nd upload --bwlimit "$limit" "$work/up.bin" /up.bin 2> /dev/null)
cmp <(nd cat /up.bin) "$work/up.bin" || { echo "uploaded bytes differ" >&2; exit 1; }
report "upload" "$t"
