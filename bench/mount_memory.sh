#!/usr/bin/env bash
# The mount's memory while many large files are read through it at once: FILES files of SIZE_MIB
# read together (with dd bs=1M, every tenth with bs=64k), the mount's VmRSS sampled every 50 ms
# and its VmHWM read at the end, against the bound the README states for the whole mount.
#
#   bench/mount_memory.sh [FILES] [SIZE_MIB] [RATE_MIB]   (defaults: 50 files, 64 MiB, 40 MiB/s)
#
# RATE_MIB caps each download connection, so that every reader is still under way when the
# others start. Goal: the mount's peak resident memory within its stated bound. Exits 1 above it.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
files=${1:-50}
size_mib=${2:-64}
rate_mib=${3:-40}
bound_mib=${BOUND_MIB:-300}
[[ -e /dev/fuse ]] || { echo "no /dev/fuse: cannot mount" >&2; exit 2; }

mkdir -p "$work/seed/many" "$work/mnt" "$work/home/tmp"
echo "writing ${files} files of ${size_mib} MiB..." >&2
head -c "$((size_mib << 20))" /dev/urandom > "$work/one.bin"
# Copies share their content in the emulator's store; each is its own file to the mount.
for i in $(seq "$files"); do cp "$work/one.bin" "$work/seed/many/$i.bin"; done
bench_start_emulator "$work/seed" --rate-limit "$((rate_mib << 20))"
export TMPDIR=$work/home/tmp XDG_CACHE_HOME=$work/home/cache
trap 'bench_unmount "$work/mnt"; bench_cleanup' EXIT

"$netdrift" --config "$config" mount "$work/mnt" > /dev/null &
mount_pid=$!
bench_pids+=($mount_pid)
bench_wait_mounted "$work/mnt"
ls "$work/mnt/many" > /dev/null

sample() {
  local peak=0 kib
  while kill -0 "$mount_pid" 2> /dev/null && [[ ! -e $work/stop ]]; do
    kib=$(awk '/VmRSS/ {print $2}' "/proc/$mount_pid/status")
    ((kib > peak)) && peak=$kib
    sleep 0.05
  done
  echo "$peak" > "$work/rss.peak"
}
sample &
sampler=$!

start_kib=$(awk '/VmRSS/ {print $2}' "/proc/$mount_pid/status")
t0=$(date +%s%N)
readers=()
for i in $(seq "$files"); do
  if ((i % 10 == 0)); then
    dd if="$work/mnt/many/$i.bin" of=/dev/null bs=64k status=none &
  else
    dd if="$work/mnt/many/$i.bin" of=/dev/null bs=1M status=none &
  fi
  readers+=($!)
done
wait "${readers[@]}"
t1=$(date +%s%N)
touch "$work/stop"
wait "$sampler"
hwm_kib=$(awk '/VmHWM/ {print $2}' "/proc/$mount_pid/status")
end_kib=$(awk '/VmRSS/ {print $2}' "/proc/$mount_pid/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$mount_pid/status")

echo "$files files of $size_mib MiB read at once, ${rate_mib} MiB/s per connection: $(echo "scale=2; ($t1 - $t0) / 1000000000" | bc) s"
echo "mount resident before the reads: $((start_kib / 1024)) MiB; sampled peak VmRSS: $(($(cat "$work/rss.peak") / 1024)) MiB"
echo "mount VmHWM: $((hwm_kib / 1024)) MiB (bound ${bound_mib} MiB); VmRSS after the reads: $((end_kib / 1024)) MiB; threads: $threads"
((hwm_kib / 1024 <= bound_mib)) || exit 1
