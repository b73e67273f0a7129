#!/usr/bin/env bash
# Download throughput and memory of netdrift beside curl, against the emulator on loopback, in
# the same run: `netdrift download` vs `curl -o` of the same download link with the same
# headers, and `netdrift cat > /dev/null` vs `curl -o /dev/null`. Checks that the bytes match.
#
#   bench/download.sh [SIZE_MIB] [RUNS]      (defaults: 1024 MiB, best of 3)
#
# Targets: throughput ratio netdrift/curl >= 0.95; peak resident memory of netdrift <= 16 MiB.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
size_mib=${1:-1024}
runs=${2:-3}

mkdir -p "$work/seed"
head -c "$((size_mib << 20))" /dev/urandom > "$work/seed/big.bin"
bench_start_emulator "$work/seed"

bench_download_link_config

nd_download() { "$netdrift" --config "$config" download /big.bin "$work/netdrift.bin"; }
nd_cat() { "$netdrift" --config "$config" cat /big.bin > /dev/null; }
curl_file() { curl -K "$work/curl.cfg" -o "$work/curl.bin"; }
curl_null() { curl -K "$work/curl.cfg" -o /dev/null; }

nd_download
curl_file
cmp "$work/netdrift.bin" "$work/curl.bin" || { echo "downloads differ" >&2; exit 1; }
cmp "$work/netdrift.bin" "$work/seed/big.bin" || { echo "download differs from the seed" >&2; exit 1; }

t_curl_file=$(best_of "$runs" curl_file)
t_nd_download=$(best_of "$runs" nd_download)
t_curl_null=$(best_of "$runs" curl_null)
t_nd_cat=$(best_of "$runs" nd_cat)

rss_download=$(/usr/bin/time -f %M "$netdrift" --config "$config" download /big.bin "$work/netdrift.bin" 2>&1 >/dev/null | tail -n1)
rss_cat=$(/usr/bin/time -f %M "$netdrift" --config "$config" cat /big.bin 2>&1 >/dev/null | tail -n1)

mibps() { echo "scale=1; $size_mib / $1" | bc; }
ratio() { echo "scale=3; $2 / $1" | bc; }  # throughput ratio = reference time / netdrift time
printf '%-34s %8s s  %8s MiB/s\n' "curl -o FILE (reference)" "$t_curl_file" "$(mibps "$t_curl_file")"
printf '%-34s %8s s  %8s MiB/s  ratio %s  peak RSS %s KiB\n' "netdrift download" "$t_nd_download" \
  "$(mibps "$t_nd_download")" "$(ratio "$t_nd_download" "$t_curl_file")" "$rss_download"
printf '%-34s %8s s  %8s MiB/s\n' "curl -o /dev/null (reference)" "$t_curl_null" "$(mibps "$t_curl_null")"
printf '%-34s %8s s  %8s MiB/s  ratio %s  peak RSS %s KiB\n' "netdrift cat > /dev/null" "$t_nd_cat" \
  "$(mibps "$t_nd_cat")" "$(ratio "$t_nd_cat" "$t_curl_null")" "$rss_cat"
