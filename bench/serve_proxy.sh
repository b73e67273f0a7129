#!/usr/bin/env bash
# Throughput of one large GET through `netdrift serve` against nginx used as a tuned reverse
# proxy in front of the same emulator: the same three hops (curl, a proxy, the emulator's byte
# host) with a proxy that only moves bytes. Alternates which goes first, checks the bytes of
# both once, prints each round's rates with the processor seconds per GiB of each process, the ratio
# of the best rates serve/nginx and the peak resident memory of serve and of nginx's worker.
#
#   bench/serve_proxy.sh [SIZE_MIB] [ROUNDS]      (defaults: 1024 MiB, 3; BUILD_DIR as lib.sh)
#
# With SERVE_BEFORE=PATH (another build's netdrift), that binary's serve runs beside this one's
# in every round, in turn with the others, so that a change is measured before and after under
# the same load of the machine; the verdict stays this build's against nginx.
#
# Needs nginx (apt-get install -y nginx). Target: ratio >= 1.0. Exits 1 below it.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
size_mib=${1:-1024}
rounds=${2:-3}
bytes=$((size_mib << 20))
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
command -v nginx > /dev/null || { echo "nginx is not installed (apt-get install -y nginx)" >&2; exit 2; }

mkdir -p "$work/seed"
echo "writing a ${size_mib} MiB file..." >&2
head -c "$bytes" /dev/urandom > "$work/seed/big.bin"
bench_start_emulator "$work/seed"
emulator_pid=${bench_pids[-1]}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# The byte host's address for the file: the download link's redirect, resolved once. nginx
# sends it with the agent the link needs, as serve does.
bench_download_link_config
bytes_url=$(curl -s -K "$work/curl.cfg" -o /dev/null --no-location -w '%{redirect_url}' -r 0-0)
[[ $bytes_url == "$base"/* ]] || { echo "the download link did not redirect to the byte host" >&2; exit 2; }
upstream=${base#http://}
upstream=${upstream%%/*}
bytes_path=${bytes_url#"$base"}

# nginx runs as root but its workers drop privileges: its files lie in a directory of its own
# that they can enter. The configuration holds the token and stays readable by root alone.
ngx=$(mktemp -d "${BENCH_TMP:-/tmp}/netdrift-bench-nginx-XXXXXX")
chmod 755 "$ngx"
ngx_cleanup() {
  bench_cleanup
  rm -rf "$ngx"
}
trap ngx_cleanup EXIT
nport=$(free_port)
(
  umask 077
  cat > "$ngx/nginx.conf" << CONF
daemon off;
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  upstream emulator {
    server $upstream;
    keepalive 4;
  }
  server {
    listen 127.0.0.1:$nport;
    location = /big.bin {
      proxy_pass http://emulator$bytes_path;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header User-Agent "pan.baidu.com";
      proxy_buffering on;
      proxy_buffers 16 1m;
      proxy_buffer_size 1m;
      proxy_max_temp_file_size 0;
    }
  }
}
CONF
)
nginx -c "$ngx/nginx.conf" 2> "$ngx/start.err" &
nginx_pid=$!
bench_pids+=($nginx_pid)

addr=127.0.0.1:$(free_port)
"$netdrift" --config "$config" serve --addr "$addr" > "$work/serve.out" 2> "$work/serve.err" &
serve_pid=$!
bench_pids+=($serve_pid)

wait_serve() {
  for _ in $(seq 100); do curl -sf -o /dev/null "http://$1/" && break; sleep 0.1; done
  curl -sf -o /dev/null "http://$1/" || { echo "serve did not start:" >&2; cat "$2" >&2; exit 2; }
}
wait_serve "$addr" "$work/serve.err"
before_addr=""
if [[ -n ${SERVE_BEFORE:-} ]]; then
  before_addr=127.0.0.1:$(free_port)
  "$SERVE_BEFORE" --config "$config" serve --addr "$before_addr" > "$work/before.out" 2> "$work/before.err" &
  before_pid=$!
  bench_pids+=($before_pid)
  wait_serve "$before_addr" "$work/before.err"
fi
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$nport/big.bin" && break; sleep 0.1; done
curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$nport/big.bin" || {
  echo "nginx did not start:" >&2
  cat "$ngx/start.err" "$ngx/error.log" >&2 2> /dev/null
  exit 2
}
# The worker that moves the bytes (the master only watches it).
worker_pid=$(cat "/proc/$nginx_pid/task/$nginx_pid/children" | awk '{print $1}')
[[ -n $worker_pid ]] || { echo "no nginx worker" >&2; exit 2; }

# Both paths deliver the seeded bytes (checked once, outside the timed rounds, so that the
# check's own processor time does not weigh on the rates).
check_bytes() {
  curl -sf --max-time 300 -o "$work/via.bin" "$2"
  cmp -s "$work/via.bin" "$work/seed/big.bin" || { echo "$1's bytes differ from the seed" >&2; exit 1; }
  rm -f "$work/via.bin"
}
check_bytes serve "http://$addr/big.bin"
[[ -z $before_addr ]] || check_bytes before "http://$before_addr/big.bin"
check_bytes nginx "http://127.0.0.1:$nport/big.bin"

# rate NAME PID URL: bytes per second of one whole download into /dev/null, checking that
# every byte arrived; the resident memory of PID is sampled every 100 ms into $work/rss-NAME
# and the processor seconds per GiB of curl, the emulator and PID during it go to $work/cpu.
rate() {
  local name=$1 pid=$2 url=$3 out e0 p0 e1 p1 sampler
  (while :; do awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" >> "$work/rss-$name"; sleep 0.1; done) &
  sampler=$!
  e0=$(ticks "$emulator_pid") p0=$(ticks "$pid")
  out=$(/usr/bin/time -f '%U %S' -o "$work/curl.time" \
    curl -sf --max-time 300 "$url" -o /dev/null -w '%{size_download} %{speed_download}') || out=""
  e1=$(ticks "$emulator_pid") p1=$(ticks "$pid")
  kill "$sampler" 2> /dev/null || true
  wait "$sampler" 2> /dev/null || true
  [[ -n $out ]] || { echo "$name: download failed" >&2; return 1; }
  [[ ${out% *} == "$bytes" ]] || { echo "$name: short download: $out" >&2; return 1; }
  python3 - "$(tail -n1 "$work/curl.time")" "$((e1 - e0))" "$((p1 - p0))" "$hz" "$size_mib" "$name" > "$work/cpu" << 'PY'
import sys
u, s = map(float, sys.argv[1].split())
hz, gib = int(sys.argv[4]), int(sys.argv[5]) / 1024
emu, proxy = int(sys.argv[2]) / hz, int(sys.argv[3]) / hz
print(f"cpu s/GiB: curl {(u + s) / gib:.2f}, emulator {emu / gib:.2f}, {sys.argv[6]} {proxy / gib:.2f}")
PY
  echo "${out#* }"
}
serve_rate() { rate serve "$serve_pid" "http://$addr/big.bin"; }
nginx_rate() { rate nginx "$worker_pid" "http://127.0.0.1:$nport/big.bin"; }
before_rate() { rate before "$before_pid" "http://$before_addr/big.bin"; }

best_serve=0 best_nginx=0 best_before=0
contenders=(nginx serve)
[[ -z $before_addr ]] || contenders+=(before)
for round in $(seq "$rounds"); do
  # Rotate the order so that no path always meets a warm or a cold page cache, or goes first
  # after another's load.
  declare -A rate_of cpu_of
  k=${#contenders[@]}
  for i in $(seq 0 $((k - 1))); do
    c=${contenders[$(((i + round - 1) % k))]}
    rate_of[$c]=$("${c}_rate")
    cpu_of[$c]=$(cat "$work/cpu")
  done
  s=${rate_of[serve]} n=${rate_of[nginx]}
  python3 -c "print(f'round $round: serve {$s/2**20:.0f} MiB/s, nginx {$n/2**20:.0f} MiB/s, ratio {$s/$n:.2f}')"
  echo "  through serve: ${cpu_of[serve]}"
  echo "  through nginx: ${cpu_of[nginx]}"
  if [[ -n $before_addr ]]; then
    b=${rate_of[before]}
    python3 -c "print(f'  serve before: {$b/2**20:.0f} MiB/s, ratio {$b/$n:.2f}')"
    echo "  through serve before: ${cpu_of[before]}"
    best_before=$(python3 -c "print(max($best_before, $b))")
  fi
  best_serve=$(python3 -c "print(max($best_serve, $s))")
  best_nginx=$(python3 -c "print(max($best_nginx, $n))")
done
[[ -z $before_addr ]] || python3 -c "print(f'serve before: best {$best_before/2**20:.0f} MiB/s, ratio {$best_before/$best_nginx:.2f}')"
serve_peak=$(sort -n "$work/rss-serve" | tail -n1)
nginx_peak=$(sort -n "$work/rss-nginx" | tail -n1)

kill -INT "$serve_pid"
wait "$serve_pid" || { echo "serve exited with status $? after SIGINT" >&2; exit 1; }

python3 - "$best_serve" "$best_nginx" "$serve_peak" "$nginx_peak" "$size_mib" << 'PY'
import sys
serve, nginx = float(sys.argv[1]), float(sys.argv[2])
serve_peak, nginx_peak, size = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
ratio = serve / nginx
print(f"{size} MiB GET: serve {serve/2**20:.0f} MiB/s, nginx proxy {nginx/2**20:.0f} MiB/s, "
      f"ratio {ratio:.2f} (target >= 1.00); peak RSS serve {serve_peak/1024:.1f} MiB, "
      f"nginx worker {nginx_peak/1024:.1f} MiB")
sys.exit(0 if ratio >= 1.0 else 1)
PY
