#!/usr/bin/env bash
# Upload speed and memory of netdrift against the emulator on loopback, each beside a reference
# measured in the same run:
#
#  1. `netdrift upload` of one SIZE_MIB file with 3 part workers, against its lower bound done
#     by standard tools: `openssl md5` of the file (the one pass that the checksums need) plus
#     one `curl` process posting the same parts, one after the other, to the emulator's part
#     endpoint. Targets: time ratio <= 1.15; peak resident memory <= 32 MiB.
#  2. Hashing alone: `netdrift upload` of a file whose content the emulator already holds, so
#     that pre-creation completes it from the checksums and no part is sent (the run is the
#     plan plus two small calls), against `openssl md5` of the file. Target: ratio <= 1.05.
#  3. A tree of FILES small files: files per second of `netdrift upload DIR`, beside the time
#     of FILES sequential curl processes each posting one of the files to the part endpoint.
#
#   BUILD_DIR=build bench/upload.sh [SIZE_MIB] [RUNS] [FILES]   (defaults: 1024 3 2000)
#
# The emulator runs at membership level 2, so parts are 32 MiB (32 of them for 1 GiB).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
size_mib=${1:-1024}
runs=${2:-3}
files=${3:-2000}

mkdir -p "$work/seed" "$work/local"
bench_start_emulator "$work/seed"
curl -sf -X POST "$base/_emulator/settings" -d '{"vip_type":2}' > /dev/null
part_size=$((32 << 20))

big=$work/local/big.bin
head -c "$((size_mib << 20))" /dev/urandom > "$big"

nd() { "$netdrift" --config "$config" "$@"; }
forget() { curl -sf -X DELETE "$base/_emulator/file?path=$1" > /dev/null || true; }
api() { curl -sf "$@"; }

# ---- 1. one large file ----

# The reference posts the same parts under an upload id of its own; the parts are cut from the
# file beforehand (not timed), since curl cannot send a byte range of a file.
mkdir -p "$work/parts"
split -b "$part_size" -d -a 4 "$big" "$work/parts/p"
parts=("$work"/parts/p*)
blocks=$(for p in "${parts[@]}"; do md5sum "$p" | cut -d' ' -f1; done | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read().split()))')
precreate_id() {
  api -X POST "$base/rest/2.0/xpan/file?method=precreate&access_token=$token" \
    --data-urlencode "path=/$1" --data-urlencode "size=$((size_mib << 20))" -d isdir=0 -d autoinit=1 -d rtype=3 \
    --data-urlencode "block_list=$blocks" | json_field "['uploadid']"
}
curl_parts() {
  local id=$1 i=0 cfg=$work/parts.cfg  # $2: the remote name
  (
    umask 077
    : > "$cfg"
    for p in "${parts[@]}"; do
      ((i == 0)) || echo next >> "$cfg"
      printf 'url = "%s"\nform = "file=@%s;type=application/octet-stream"\nuser-agent = "pan.baidu.com"\noutput = "/dev/null"\nsilent\nfail\n' \
        "$base/rest/2.0/pcs/superfile2?method=upload&type=tmpfile&path=%2F$2&uploadid=$id&partseq=$i&access_token=$token" \
        "$p" >> "$cfg"
      i=$((i + 1))
    done
  )
  curl -K "$cfg"
}
openssl_md5() { openssl md5 "$big" > /dev/null; }
nd_upload() {
  forget /big.bin
  nd upload "$big" /big.bin 2> /dev/null
}

# Both paths once, to warm the page cache and check the bytes.
nd_upload
cmp <(nd cat /big.bin) "$big" || { echo "uploaded bytes differ" >&2; exit 1; }

best_md5="" best_curl="" best_nd=""
better() { [[ -z $1 ]] || (($(echo "$2 < $1" | bc))); }
for _ in $(seq "$runs"); do
  t=$(seconds openssl_md5)
  better "$best_md5" "$t" && best_md5=$t
  # A path of its own each run: the emulator would otherwise offer the parts it already holds.
  ref=ref-$RANDOM.bin
  id=$(precreate_id "$ref")
  t=$(seconds curl_parts "$id" "$ref")
  better "$best_curl" "$t" && best_curl=$t
  t=$(seconds nd_upload)
  better "$best_nd" "$t" && best_nd=$t
done
forget /big.bin
rss=$(/usr/bin/time -f %M "$netdrift" --config "$config" upload "$big" /big.bin 2>&1 > /dev/null | tail -n1)

bound=$(echo "$best_md5 + $best_curl" | bc)
ratio() { echo "scale=3; $1 / $2" | bc; }
mibps() { echo "scale=1; $size_mib / $1" | bc; }
printf '%-44s %8s s\n' "openssl md5 (reference)" "$best_md5"
printf '%-44s %8s s\n' "curl posting the $((${#parts[@]})) parts (reference)" "$best_curl"
printf '%-44s %8s s  %8s MiB/s\n' "lower bound: md5 + curl" "$bound" "$(mibps "$bound")"
printf '%-44s %8s s  %8s MiB/s  ratio %s  peak RSS %s KiB\n' "netdrift upload, 3 workers" "$best_nd" \
  "$(mibps "$best_nd")" "$(ratio "$best_nd" "$bound")" "$rss"

# ---- 2. hashing alone ----

# The file is stored now, so every further upload of it completes from its checksums.
nd upload "$big" /big.bin 2> /dev/null
nd_instant() { nd upload "$big" /again.bin 2> /dev/null; }
best_md5="" best_plan=""
for _ in $(seq "$runs"); do
  t=$(seconds openssl_md5)
  better "$best_md5" "$t" && best_md5=$t
  t=$(seconds nd_instant)
  better "$best_plan" "$t" && best_plan=$t
done
printf '%-44s %8s s\n' "openssl md5 (reference)" "$best_md5"
printf '%-44s %8s s  ratio %s\n' "netdrift plan (instant upload)" "$best_plan" "$(ratio "$best_plan" "$best_md5")"

# ---- 3. a tree of small files ----

tree=$work/local/tree
mkdir -p "$tree"
python3 - "$tree" "$files" << 'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 20))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
        f.write(os.urandom(1024 + i % 3072))
EOF
tree_files=("$tree"/*/*)
id=$(precreate_id tree-ref.bin)
curl_each() {
  local i=0
  for f in "${tree_files[@]}"; do
    curl -sf -o /dev/null -A pan.baidu.com -F "file=@$f;type=application/octet-stream" \
      "$base/rest/2.0/pcs/superfile2?method=upload&type=tmpfile&path=%2Ftree-ref.bin&uploadid=$id&partseq=0&access_token=$token"
    i=$((i + 1))
  done
}
nd_tree() { nd upload "$tree" /tree 2> /dev/null; }
t_curl=$(seconds curl_each)
t_tree=$(seconds nd_tree)
nd ls /tree/d07 > /dev/null
printf '%-44s %8s s  %8s files/s\n' "$files sequential curl part posts (reference)" "$t_curl" \
  "$(echo "scale=1; $files / $t_curl" | bc)"
printf '%-44s %8s s  %8s files/s\n' "netdrift upload of the tree" "$t_tree" "$(echo "scale=1; $files / $t_tree" | bc)"
