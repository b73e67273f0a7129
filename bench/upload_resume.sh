#!/usr/bin/env bash
# An upload killed at about half and run again, against the emulator on loopback:
#
#  1. `netdrift upload` of one SIZE_MIB file is killed (SIGKILL) once its record in the cache
#     holds half of the parts; the re-run must send at most the missing half plus one part per
#     part worker (3), and the stored file must hold the same bytes.
#  2. The cost of keeping the record: the same upload whole, with the cache directory (a record
#     written as each part is acknowledged) and without one (no record), best of RUNS.
#
#   BUILD_DIR=build bench/upload_resume.sh [SIZE_MIB] [RUNS]   (defaults: 2048 2)
#
# RECORD_CACHE=DIR keeps the records there instead of beside the emulator's data: with
# BENCH_TMP=/dev/shm the emulator's parts stay off the disk, whose journal every durable record
# write would otherwise flush along with them (the real service writes nothing on this machine).
#
# The emulator runs at membership level 0, so parts are 4 MiB (512 of them for 2 GiB): the
# most parts, and so the most record writes, a file of that size can have.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
size_mib=${1:-2048}
runs=${2:-2}
workers=3

cache=${RECORD_CACHE:-$work/cache}
mkdir -p "$work/seed" "$work/local" "$cache"
bench_start_emulator "$work/seed"
big=$work/local/big.bin
head -c "$((size_mib << 20))" /dev/urandom > "$big"
parts=$(((size_mib + 3) / 4))
nd() { XDG_CACHE_HOME=$cache "$netdrift" --config "$config" "$@"; }
forget() { curl -sf -X DELETE "$base/_emulator/file?path=$1" > /dev/null || true; }
count() { curl -sf "$base/_emulator/counts" | json_field ".get('$1', 0)"; }
record_parts() {
  python3 - "$cache/netdrift/uploads" << 'PY'
import json, os, sys
d = sys.argv[1]
n = 0
for f in os.listdir(d) if os.path.isdir(d) else []:
    if f.endswith(".json"):
        try:
            n = len(json.load(open(os.path.join(d, f)))["parts_done"])
        except (ValueError, KeyError, OSError):
            pass
print(n)
PY
}

# ---- 1. killed at half, run again ----
# The program itself in the background (not a function's subshell), so that the kill reaches it.
XDG_CACHE_HOME=$cache "$netdrift" --config "$config" upload "$big" /big.bin 2> /dev/null &
pid=$!
while (($(record_parts) < parts / 2)); do
  kill -0 "$pid" 2> /dev/null || { echo "the upload ended before half of it was sent" >&2; exit 1; }
  sleep 0.02
done
kill -9 "$pid"
wait "$pid" 2> /dev/null || true
done_before=$(record_parts)
curl -sf -X DELETE "$base/_emulator/log" > /dev/null
t=$(seconds nd upload "$big" /big.bin 2> "$work/rerun.err")
grep -a 上传记录 "$work/rerun.err" >&2 || true
sent=$(count superfile2)
precreates=$(count precreate)
same=no
[[ $(nd cat /big.bin | md5sum | cut -d' ' -f1) == $(md5sum < "$big" | cut -d' ' -f1) ]] && same=yes
bound=$((parts - parts / 2 + workers))
echo "killed at $done_before of $parts parts recorded; the re-run sent $sent parts in ${t}s" \
  "(bound $bound: missing half $((parts - parts / 2)) + $workers), precreate calls $precreates, bytes identical: $same"
((sent <= bound)) && [[ $same == yes ]] || { echo "FAILED" >&2; exit 1; }

# ---- 2. what the record costs ----
with="" without=""
better() { [[ -z $1 ]] || (($(echo "$2 < $1" | bc))); }
for i in $(seq "$runs"); do
  # Paths of their own: the emulator would complete a copy of stored content at once.
  forget /big.bin
  head -c 16 /dev/urandom | dd of="$big" conv=notrunc status=none
  t=$(seconds nd upload "$big" "/with-$i.bin" 2> /dev/null)
  better "$with" "$t" && with=$t
  head -c 16 /dev/urandom | dd of="$big" conv=notrunc status=none
  t=$(seconds env -u XDG_CACHE_HOME -u HOME "$netdrift" --config "$config" \
    upload "$big" "/without-$i.bin" 2> /dev/null)
  better "$without" "$t" && without=$t
  forget "/with-$i.bin"
  forget "/without-$i.bin"
done
echo "whole upload of $size_mib MiB: ${with}s keeping its record, ${without}s without (best of $runs)"
