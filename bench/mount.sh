#!/usr/bin/env bash
# The mount's throughput against references measured in the same run, on loopback:
#   - sequential read with `dd bs=1M` from the mount against `netdrift cat` of the same file;
#   - the peer, `rclone mount` of an http remote served by nginx from a copy of the same file,
#     read the same way, against `curl` from that nginx;
#   - a 256 MiB write through the mount (dd, then close: the upload happens at the close)
#     against `netdrift upload` of the same file.
#
#   bench/mount.sh [SIZE_MIB] [RUNS]      (defaults: 1024 MiB, best of 3)
#
# Goal: mount read / netdrift cat >= 0.9. Each read line also gives the CPU seconds that the
# whole machine spends on one run (emulator, netdrift, dd and the kernel). The mount does all of
# cat's work and FUSE's on top, on the same cores: the floor line times FUSE alone (the mount
# answering from a local copy), and the last read line the ratio that the cores allow at most.
# Needs /dev/fuse, and nginx and rclone for the peer (installed by scripts/install-deps.sh).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
size_mib=${1:-1024}
runs=${2:-3}
write_mib=256
[[ -e /dev/fuse ]] || { echo "no /dev/fuse: cannot mount" >&2; exit 2; }

mkdir -p "$work/seed" "$work/mnt" "$work/home/tmp"
head -c "$((size_mib << 20))" /dev/urandom > "$work/seed/big.bin"
head -c "$((write_mib << 20))" /dev/urandom > "$work/write.bin"
bench_start_emulator "$work/seed"
export TMPDIR=$work/home/tmp XDG_CACHE_HOME=$work/home/cache

trap 'bench_unmount "$work/mnt"; bench_unmount "$work/rmnt"; bench_cleanup' EXIT

"$netdrift" --config "$config" mount "$work/mnt" > /dev/null &
bench_pids+=($!)
bench_wait_mounted "$work/mnt"

nd_cat() { "$netdrift" --config "$config" cat /big.bin > /dev/null; }
mount_dd() { dd if="$work/mnt/big.bin" of=/dev/null bs=1M status=none; }
cmp "$work/mnt/big.bin" "$work/seed/big.bin" || { echo "the mount reads other bytes" >&2; exit 1; }
t_cat=$(best_of "$runs" nd_cat)
t_mount=$(best_of "$runs" mount_dd)
cpu_cat=$(cpu_per_run "$runs" nd_cat)
cpu_mount=$(cpu_per_run "$runs" mount_dd)

# The floor: the same reads answered by the mount from a local file. A read-write open holds the
# file's content in a staging copy and serves its reads from there, without a fetch; nothing is
# uploaded at the close, since nothing was written. The descriptor is rewound between runs.
exec 3<> "$work/mnt/big.bin"
floor_dd() { dd of=/dev/null bs=1M status=none <&3; }
t_floor="" floor_ticks=0
for _ in $(seq "$runs"); do
  python3 -c 'import os; os.lseek(3, 0, os.SEEK_SET)'
  before=$(machine_ticks)
  t=$(seconds floor_dd)
  floor_ticks=$((floor_ticks + $(machine_ticks) - before))
  if [[ -z $t_floor ]] || (($(echo "$t < $t_floor" | bc))); then t_floor=$t; fi
done
exec 3>&-
cpu_floor=$(echo "scale=3; $floor_ticks / $(getconf CLK_TCK) / $runs" | bc)
# On loopback the mount cannot take less than cat's CPU and FUSE's together, spread over all cores.
ceiling=$(echo "scale=3; $t_cat * $(nproc) / ($cpu_cat + $cpu_floor)" | bc)

# Writes: through the mount (the close uploads) and with the upload command, each replacing
# its own file.
# New bytes at the start of every run: the service completes an upload of content it already
# holds without any part, which would measure nothing.
fresh() { date +%s%N | dd of="$work/write.bin" conv=notrunc status=none; }
mount_write() {
  fresh
  dd if="$work/write.bin" of="$work/mnt/w.bin" bs=1M status=none
}
nd_upload() {
  fresh
  "$netdrift" --config "$config" upload "$work/write.bin" /u.bin 2> /dev/null
}
t_upload=$(best_of "$runs" nd_upload)
t_write=$(best_of "$runs" mount_write)
cmp "$work/mnt/w.bin" "$work/write.bin" || { echo "the written file reads back otherwise" >&2; exit 1; }

mibps() { echo "scale=1; $1 / $2" | bc; }
ratio() { echo "scale=3; $2 / $1" | bc; }  # throughput ratio = reference time / measured time
printf '%-44s %8s s  %8s MiB/s  cpu %s s\n' "netdrift cat > /dev/null (reference)" "$t_cat" \
  "$(mibps "$size_mib" "$t_cat")" "$cpu_cat"
printf '%-44s %8s s  %8s MiB/s  cpu %s s  ratio %s\n' "dd bs=1M from the mount" "$t_mount" \
  "$(mibps "$size_mib" "$t_mount")" "$cpu_mount" "$(ratio "$t_mount" "$t_cat")"
printf '%-44s %8s s  %8s MiB/s  cpu %s s\n' "dd bs=1M, the mount's floor (local copy)" "$t_floor" \
  "$(mibps "$size_mib" "$t_floor")" "$cpu_floor"
printf '%-44s %s (%s cores)\n' "mount / cat allowed by the cores, at most" "$ceiling" "$(nproc)"
printf '%-44s %8s s  %8s MiB/s\n' "netdrift upload ${write_mib} MiB (reference)" "$t_upload" "$(mibps "$write_mib" "$t_upload")"
printf '%-44s %8s s  %8s MiB/s  ratio %s\n' "dd ${write_mib} MiB into the mount, then close" "$t_write" \
  "$(mibps "$write_mib" "$t_write")" "$(ratio "$t_write" "$t_upload")"

# The peer: rclone's mount of an http remote, over nginx serving a copy of the same file.
if ! command -v nginx > /dev/null || ! command -v rclone > /dev/null; then
  echo "(nginx or rclone not installed: the peer is left out; scripts/install-deps.sh installs both)"
  exit 0
fi
# rclone's http remote reads the directory from nginx's index page. nginx's workers run as
# another user: the copy lies in a directory they can read.
static=$(mktemp -d "${BENCH_TMP:-/tmp}/netdrift-bench-static-XXXXXX")
chmod 755 "$static"
cp "$work/seed/big.bin" "$static/big.bin"
chmod 644 "$static/big.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" << CONF
daemon off; worker_processes 1; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events {}
http { access_log off; sendfile on; client_body_temp_path $work/nginx;
  server { listen 127.0.0.1:$port; root $static; autoindex on; } }
CONF
nginx -c "$work/nginx/nginx.conf" &
bench_pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/big.bin" -r 0-0 && break; sleep 0.1; done

mkdir -p "$work/rmnt"
rclone mount --read-only --http-url "http://127.0.0.1:$port/" :http: "$work/rmnt" 2> "$work/rclone.err" &
bench_pids+=($!)
bench_wait_mounted "$work/rmnt"
curl_null() { curl -sf -o /dev/null "http://127.0.0.1:$port/big.bin"; }
rclone_dd() { dd if="$work/rmnt/big.bin" of=/dev/null bs=1M status=none; }
t_curl=$(best_of "$runs" curl_null)
t_rclone=$(best_of "$runs" rclone_dd)
rm -rf "$static"
printf '%-44s %8s s  %8s MiB/s\n' "curl from nginx (peer's reference)" "$t_curl" "$(mibps "$size_mib" "$t_curl")"
printf '%-44s %8s s  %8s MiB/s  ratio %s\n' "dd bs=1M from rclone mount over nginx" "$t_rclone" \
  "$(mibps "$size_mib" "$t_rclone")" "$(ratio "$t_rclone" "$t_curl")"
