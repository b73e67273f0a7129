#!/usr/bin/env bash
# Load on `netdrift serve` with wrk over loopback, against the emulator as the service: a small
# file, a one-KiB range of a larger file and a directory listing, each with CONNECTIONS
# connections for SECONDS seconds. The reference, measured in the same run and under the same
# load, is the emulator's list call of the root: the lookup that every request to serve makes
# before its own listing or download, so serve's rate stays below it.
#
#   bench/serve_load.sh [SECONDS] [CONNECTIONS]      (defaults: 10 s, 64; BUILD_DIR as lib.sh;
#                                                     SERVE_FLAGS, e.g. "--access-log FILE")
#
# wrk connects from one address, and serve lets one client address hold 64 connections at most:
# more are answered 503 by design, so the default stays within that share.
# Prints requests per second, socket errors, non-2xx answers and serve's resident memory after
# the first and the last second of each run. Targets: no socket error, no non-2xx answer, and
# resident memory flat: at the end of a run at most 10% (or 8 MiB) above its first second.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
seconds=${1:-10}
conns=${2:-64}
for tool in wrk curl; do
  command -v "$tool" > /dev/null || { echo "$tool is needed (scripts/install-deps.sh)" >&2; exit 2; }
done
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/seed/dir"
head -c 4096 /dev/urandom > "$work/seed/small.bin"
head -c $((1 << 20)) /dev/urandom > "$work/seed/medium.bin"
for i in $(seq -w 50); do echo "entry $i" > "$work/seed/dir/file-$i.txt"; done
bench_start_emulator "$work/seed"

addr=127.0.0.1:$(free_port)
"$netdrift" --config "$config" serve --addr "$addr" ${SERVE_FLAGS:-} > "$work/serve.out" 2> "$work/serve.err" &
serve_pid=$!
bench_pids+=($serve_pid)
for _ in $(seq 100); do curl -sf -o /dev/null "http://$addr/" && break; sleep 0.1; done
curl -sf -o /dev/null "http://$addr/" || { echo "serve did not start:" >&2; cat "$work/serve.err" >&2; exit 2; }

# The reference URL carries the token, so wrk reads its path from a private file rather than
# from its command line.
echo "/rest/2.0/xpan/file?method=list&dir=%2F&order=name&start=0&limit=1000&access_token=$token" > "$work/ref.path"
chmod 600 "$work/ref.path"
cat > "$work/ref.lua" << EOF
local f = io.open("$work/ref.path")
wrk.path = f:read("*l")
f:close()
EOF

# wrk's connections are closed as it exits, but serve sees each close a moment later: the next
# run waits until they are gone, so that it does not find its address's share still taken.
drained() {
  for _ in $(seq 50); do
    (($(ss -Htn state established "( sport = :${addr##*:} )" | wc -l) == 0)) && return
    sleep 0.1
  done
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status"; }
failed=0
# measure NAME URL SAMPLE [wrk options...]: one wrk run; with SAMPLE=yes, serve's resident
# memory is read after every second of it.
measure() {
  local name=$1 url=$2 sample=$3
  shift 3
  local samples=$work/rss.txt sampler=""
  : > "$samples"
  if [[ $sample == yes ]]; then
    (for _ in $(seq "$seconds"); do sleep 1; rss_kib >> "$samples" || true; done) &
    sampler=$!
  fi
  timeout $((seconds + 30)) wrk -t2 -c"$conns" -d"${seconds}s" --timeout 10s "$@" "$url" > "$work/wrk.out" 2>&1 || {
    echo "$name: wrk failed:" >&2
    cat "$work/wrk.out" >&2
    failed=1
  }
  [[ -z $sampler ]] || wait "$sampler" || true
  drained
  local rps errors non2xx line
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$work/wrk.out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$work/wrk.out")
  errors=${errors:-0} non2xx=${non2xx:-0}
  line=$(printf '%-22s %9s req/s  socket errors %s  non-2xx %s' "$name" "${rps:-?}" "$errors" "$non2xx")
  if [[ $sample == yes ]]; then
    local first last
    first=$(head -n1 "$samples") last=$(tail -n1 "$samples")
    line+=$(printf '  serve RSS %s -> %s KiB' "${first:-?}" "${last:-?}")
    if [[ -z $first || -z $last ]] || ((last > first + first / 10 && last > first + 8192)); then
      echo "$name: resident memory not flat" >&2
      failed=1
    fi
  fi
  echo "$line"
  if ((errors > 0 || non2xx > 0)); then failed=1; fi
}

echo "wrk -t2 -c$conns -d${seconds}s on loopback"
measure "emulator lookup (ref)" "$base/" no -s "$work/ref.lua"
measure "serve small file" "http://$addr/small.bin" yes
measure "serve range 1 KiB" "http://$addr/medium.bin" yes -H "Range: bytes=4096-5119"
measure "serve listing" "http://$addr/dir" yes

kill -INT "$serve_pid"
if wait "$serve_pid"; then
  echo "serve stopped on SIGINT with status 0"
else
  echo "serve exited with status $? after SIGINT" >&2
  failed=1
fi
exit $failed
