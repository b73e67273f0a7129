# Shared pieces of the benchmark scripts: an emulator on loopback with a seeded tree, a token,
# a configuration for netdrift, and a timer. Source it; call bench_start_emulator SEED_DIR
# [EXTRA_ARGS...], the extra arguments going to netdrift-emulator (say --rate-limit 4194304
# --latency 30 for the service's throttled links).
set -euo pipefail
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

build=${BUILD_DIR:-build}
netdrift=$build/src/cli/netdrift
emulator_bin=$build/emulator/netdrift-emulator
for bin in "$netdrift" "$emulator_bin"; do
  [[ -x $bin ]] || { echo "no $bin: build the project first (scripts/build.sh)" >&2; exit 2; }
done

work=$(mktemp -d "${BENCH_TMP:-/tmp}/netdrift-bench-XXXXXX")
chmod 700 "$work"
bench_pids=()
bench_cleanup() {
  for pid in "${bench_pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap bench_cleanup EXIT

json_field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

bench_start_emulator() {
  "$emulator_bin" --seed "$1" --data "$work/data" "${@:2}" > "$work/emu.out" 2> "$work/emu.err" &
  bench_pids+=($!)
  for _ in $(seq 600); do [[ -s $work/emu.out ]] && break; sleep 0.1; done
  base=$(head -n1 "$work/emu.out")
  [[ $base == http://* ]] || { echo "emulator did not start:" >&2; cat "$work/emu.err" >&2; exit 2; }
  token=$(curl -sf -X POST "$base/_emulator/tokens" | json_field "['access_token']")
  local expires
  expires=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)
  config=$work/config.json
  cat > "$config" << EOF
{
  "client_id": "demo-app",
  "client_secret": "demo-secret",
  "access_token": "$token",
  "expires_at": "$expires",
  "api_base": "$base",
  "oauth_base": "$base",
  "upload_base": "$base"
}
EOF
  chmod 600 "$config"
}

# Seconds (with fractions) that a command takes; its output goes where the caller sends it.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / 1000000000" | bc
}

# The best of N runs of a command, in seconds.
best_of() {
  local n=$1 best="" t
  shift
  for _ in $(seq "$n"); do
    t=$(seconds "$@")
    if [[ -z $best ]] || (($(echo "$t < $best" | bc))); then best=$t; fi
  done
  echo "$best"
}

# CPU seconds that the whole machine spends per run of a command (every process and the kernel),
# the average of N runs: on loopback the emulator, the client and the reader share the cores.
machine_ticks() { awk '/^cpu /{print $2+$3+$4+$7+$8}' /proc/stat; }
cpu_per_run() {
  local n=$1 before after
  shift
  before=$(machine_ticks)
  for _ in $(seq "$n"); do "$@"; done
  after=$(machine_ticks)
  echo "scale=3; ($after - $before) / $(getconf CLK_TCK) / $n" | bc
}

# Writes $work/curl.cfg: curl fetching the bytes of the first file in the root the way a client
# does (its download link with the token, the service's agent, the redirect followed), quietly
# and failing on an error status. The file stays private: it holds the token.
bench_download_link_config() {
  local fsid dlink
  fsid=$(curl -sf "$base/rest/2.0/xpan/file?method=list&dir=/&access_token=$token" | json_field "['list'][0]['fs_id']")
  dlink=$(curl -sf "$base/rest/2.0/xpan/multimedia?method=filemetas&dlink=1&fsids=%5B$fsid%5D&access_token=$token" |
    json_field "['list'][0]['dlink']")
  (
    umask 077
    printf 'url = "%s"\nuser-agent = "pan.baidu.com"\nlocation\nsilent\nfail\n' "$dlink&access_token=$token" > "$work/curl.cfg"
  )
}

# Mounts: whether DIR is a FUSE mount, waiting for one, and unmounting it if it is.
bench_mounted() { grep -q " $1 .* - fuse" /proc/self/mountinfo; }
bench_wait_mounted() {
  for _ in $(seq 200); do bench_mounted "$1" && return 0; sleep 0.05; done
  echo "$1 did not mount" >&2
  exit 2
}
bench_unmount() { bench_mounted "$1" && { fusermount3 -u "$1" 2> /dev/null || umount -l "$1"; }; return 0; }

# A free loopback port.
bench_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx serving DIR (world-readable: its workers run as another user) with directory listings,
# its requests logged to $work/nginx/access.log; sets nginx_port.
bench_start_static_nginx() {
  nginx_port=$(bench_free_port)
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" << CONF
daemon off; worker_processes 1; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events {}
http { access_log $work/nginx/access.log; client_body_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; root $1; autoindex on; } }
CONF
  nginx -c "$work/nginx/nginx.conf" &
  bench_pids+=($!)
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done
  curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/" || { echo "nginx did not start:" >&2; cat "$work/nginx/error.log" >&2; exit 2; }
}

# bench/delay_proxy.py in front of 127.0.0.1:PORT, holding back every answer by LATENCY_MS, its
# requests' first lines appended to LOG when given; NAME names its files in $work. Sets
# proxy_port (not printed: the proxy must be this shell's child, for the cleanup to end it).
# rclone's WebDAV server of DIR on a free port, in $dav_port once it answers.
bench_start_rclone_webdav() { # DIR
  dav_port=$(bench_free_port)
  rclone serve webdav "$1" --addr "127.0.0.1:$dav_port" > /dev/null 2> "$work/serve.err" &
  bench_pids+=($!)
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$dav_port/" && break; sleep 0.1; done
  curl -sf -o /dev/null "http://127.0.0.1:$dav_port/" ||
    { echo "rclone serve webdav did not start:" >&2; cat "$work/serve.err" >&2; exit 2; }
}

bench_start_delay_proxy() { # NAME PORT LATENCY_MS [LOG]
  proxy_port=$(bench_free_port)
  python3 "$(dirname "${BASH_SOURCE[0]}")/delay_proxy.py" "$proxy_port" "127.0.0.1:$2" "$3" ${4:+"$4"} \
    > "$work/$1.out" 2> "$work/$1.err" &
  bench_pids+=($!)
  for _ in $(seq 100); do [[ -s $work/$1.out ]] && break; sleep 0.1; done
  [[ -s $work/$1.out ]] || { echo "the delaying proxy $1 did not start:" >&2; cat "$work/$1.err" >&2; exit 2; }
}

# Times one step: VAR gets its seconds, OUT the command's output (both streams). Every step is
# bounded by $limit seconds (default 120): one that does not end in time, or fails, is listed in
# $work/late with its output's last line, instead of holding up the run. The step leads a process
# group of its own (timeout's), whose id waits in $work/step.pid while it runs, so that
# bench_stop_step can end it with whatever it started; the script waits for it with `wait`,
# which a trapped signal interrupts at once.
bench_timed() { # VAR OUT COMMAND...
  local var=$1 out=$2 start end rc=0
  shift 2
  start=$(date +%s%N)
  timeout "${limit:-120}" "$@" > "$out" 2>&1 &
  echo $! > "$work/step.pid"
  wait $! || rc=$?
  : > "$work/step.pid"
  end=$(date +%s%N)
  if ((rc == 124)); then
    echo "$* (did not end within ${limit:-120} s)" >> "$work/late"
  elif ((rc != 0)); then
    echo "$* (status $rc; $(tail -n1 "$out" 2> /dev/null))" >> "$work/late"
  fi
  printf -v "$var" '%s' "$(echo "scale=3; ($end - $start) / 1000000000" | bc)"
}
# For an EXIT trap: a step still running when the script stops would keep its files or mount busy.
bench_stop_step() {
  if [[ -s $work/step.pid ]]; then kill -- "-$(cat "$work/step.pid")" 2> /dev/null || true; fi
}

# Prints ok or MISSED for a condition (bc's syntax); a miss is also noted in $work/missed, since
# the goal is printed from a command substitution.
bench_goal() {
  if (($(echo "$1" | bc))); then echo "ok"; else echo "$1" >> "$work/missed"; echo "MISSED"; fi
}
