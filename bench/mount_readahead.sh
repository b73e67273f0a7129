#!/usr/bin/env bash
# Sequential reads through the mount over the service's throttled links, with read-ahead,
# against the peer on the same link: the emulator caps each download connection (--rate-limit)
# and delays the first byte of every answer (--latency); `rclone mount` (defaults) reads the same
# bytes through nginx, which proxies the emulator's byte host with the same cap (limit_rate).
# Then 50 files of the mount read at once, with the mount's peak resident memory.
#
#   bench/mount_readahead.sh [SIZE_MIB] [RATE_MIB] [LATENCY_MS]   (defaults: 512 MiB, 20 MiB/s, 30 ms)
#
# Goal: mount / rclone mount >= 2. Exits 1 below it. Needs /dev/fuse, nginx and rclone.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
size_mib=${1:-512}
rate_mib=${2:-20}
latency_ms=${3:-30}
many=50
many_mib=16
[[ -e /dev/fuse ]] || { echo "no /dev/fuse: cannot mount" >&2; exit 2; }
for tool in nginx rclone; do
  command -v $tool > /dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

mkdir -p "$work/seed/many" "$work/mnt" "$work/rmnt" "$work/home/tmp"
echo "writing a ${size_mib} MiB file and ${many} of ${many_mib} MiB..." >&2
head -c "$((size_mib << 20))" /dev/urandom > "$work/seed/big.bin"
for i in $(seq "$many"); do head -c "$((many_mib << 20))" /dev/urandom > "$work/seed/many/$i.bin"; done
bench_start_emulator "$work/seed" --rate-limit "$((rate_mib << 20))" --latency "$latency_ms"
export TMPDIR=$work/home/tmp XDG_CACHE_HOME=$work/home/cache
want=$(md5sum < "$work/seed/big.bin" | cut -d' ' -f1)

trap 'bench_unmount "$work/mnt"; bench_unmount "$work/rmnt"; bench_cleanup' EXIT

"$netdrift" --config "$config" mount "$work/mnt" > /dev/null &
mount_pid=$!
bench_pids+=($mount_pid)
bench_wait_mounted "$work/mnt"

# The peer's side: nginx serves the directory listing that rclone's http remote reads from a
# world-readable directory of its own (its workers run as another user) and proxies the file
# itself to the emulator's byte host, the same link netdrift ends up at.
fsid=$(curl -sf "$base/rest/2.0/xpan/file?method=list&dir=/&access_token=$token" |
  python3 -c "import json,sys; print([e['fs_id'] for e in json.load(sys.stdin)['list'] if e['server_filename'] == 'big.bin'][0])")
url=$(curl -sf "$base/rest/2.0/xpan/multimedia?method=filemetas&dlink=1&fsids=%5B$fsid%5D&access_token=$token" |
  json_field "['list'][0]['dlink']")"&access_token=$token"
bytes_url=$(curl -s -o /dev/null -w '%{redirect_url}' -A pan.baidu.com "$url")
[[ $bytes_url == http://* ]] || { echo "the link did not redirect to the byte host" >&2; exit 2; }
static=$(mktemp -d "${BENCH_TMP:-/tmp}/netdrift-bench-static-XXXXXX")
chmod 755 "$static"
cp "$work/seed/big.bin" "$static/big.bin"  # for the listing and its sizes; nginx proxies the bytes
chmod 644 "$static/big.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" << CONF
daemon off; worker_processes 1; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events {}
http { access_log off; client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  server { listen 127.0.0.1:$port; root $static; autoindex on;
    location = /big.bin {
      limit_rate ${rate_mib}m;
      proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header User-Agent pan.baidu.com;
      proxy_buffering on; proxy_buffers 16 1m; proxy_buffer_size 1m; proxy_max_temp_file_size 0;
      proxy_pass $bytes_url;
    } } }
CONF
nginx -c "$work/nginx/nginx.conf" &
bench_pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
rclone mount --read-only --http-url "http://127.0.0.1:$port/" :http: "$work/rmnt" 2> "$work/rclone.err" &
bench_pids+=($!)
bench_wait_mounted "$work/rmnt"

read_through() {
  local t
  t=$(seconds dd if="$1" of="$work/read.bin" bs=1M status=none)
  [[ $(md5sum < "$work/read.bin" | cut -d' ' -f1) == "$want" ]] || { echo "$1: the bytes differ" >&2; exit 1; }
  rm -f "$work/read.bin"
  echo "$t"
}
t_rclone=$(read_through "$work/rmnt/big.bin")
t_mount=$(read_through "$work/mnt/big.bin")

# 50 files read at once through the mount.
many_read() { for i in $(seq "$many"); do cat "$work/mnt/many/$i.bin" > /dev/null & done; wait; }
t_many=$(seconds many_read)
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$mount_pid/status")

mibps() { echo "scale=1; $1 / $2" | bc; }
echo "links: ${rate_mib} MiB/s per connection, ${latency_ms} ms to the first byte; file ${size_mib} MiB"
printf '%-44s %8s s %8s MiB/s\n' "dd bs=1M from rclone mount (peer)" "$t_rclone" "$(mibps "$size_mib" "$t_rclone")"
printf '%-44s %8s s %8s MiB/s\n' "dd bs=1M from the mount" "$t_mount" "$(mibps "$size_mib" "$t_mount")"
r=$(echo "scale=2; $t_rclone / $t_mount" | bc)
echo "ratio mount/rclone mount: $r (goal >= 2)"
printf '%-44s %8s s %8s MiB/s\n' "$many files of $many_mib MiB read at once" "$t_many" \
  "$(mibps "$((many * many_mib))" "$t_many")"
echo "mount peak resident memory: $((peak_kib / 1024)) MiB (reads' budget 256 MiB, the mount within 300 MiB)"
rm -rf "$static"
(($(echo "$r >= 2" | bc))) || exit 1
