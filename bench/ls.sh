#!/usr/bin/env bash
# `netdrift ls --json` of a directory of 10,000 entries beside curl fetching the same ten pages
# of the list call in one process (one connection), both against the emulator in the same run.
#
#   bench/ls.sh [ENTRIES] [RUNS]      (defaults: 10000 entries, best of 15 runs each, interleaved)
#
# Target: time ratio netdrift/curl <= 1.2.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
entries=${1:-10000}
runs=${2:-15}

mkdir -p "$work/seed/many"
(cd "$work/seed/many" && seq -f 'f%05g' 1 "$entries" | xargs touch)
bench_start_emulator "$work/seed"

pages=$(((entries / 1000) + 1))
: > "$work/curl.cfg"
for ((i = 0; i < pages; i++)); do
  cat >> "$work/curl.cfg" << EOF
url = "$base/rest/2.0/xpan/file?access_token=$token&dir=%2Fmany&limit=1000&method=list&order=name&start=$((i * 1000))"
output = "/dev/null"
EOF
done
printf 'user-agent = "pan.baidu.com"\nsilent\nfail\n' >> "$work/curl.cfg"
chmod 600 "$work/curl.cfg"

nd_ls() { "$netdrift" --config "$config" ls --json /many > /dev/null; }
curl_pages() { curl -K "$work/curl.cfg"; }
count=$("$netdrift" --config "$config" ls /many | wc -l)
[[ $count -eq $entries ]] || { echo "ls listed $count entries, expected $entries" >&2; exit 1; }

# Interleaved, so that a slow spell of the machine weighs on both the same.
t_curl="" t_nd=""
for _ in $(seq "$runs"); do
  t=$(seconds curl_pages)
  if [[ -z $t_curl ]] || (($(echo "$t < $t_curl" | bc))); then t_curl=$t; fi
  t=$(seconds nd_ls)
  if [[ -z $t_nd ]] || (($(echo "$t < $t_nd" | bc))); then t_nd=$t; fi
done
printf 'curl, %d pages in one process (reference): %s s\n' "$pages" "$t_curl"
printf 'netdrift ls --json, %d entries:            %s s  ratio %s\n' "$entries" "$t_nd" \
  "$(echo "scale=3; $t_nd / $t_curl" | bc)"
