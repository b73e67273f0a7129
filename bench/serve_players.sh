#!/usr/bin/env bash
# A video player through `netdrift serve` on the service's capped links: the emulator paces each
# download connection to RATE bytes per second after LATENCY ms, and a film of SECONDS seconds
# (mp4 with its index at the end, as ffmpeg writes it) is probed with ffprobe, sought into with
# `ffmpeg -ss` up to its first frame, and downloaded whole with curl, through serve with one
# connection and with --connections 4. Prints the time of each and the whole download's rate.
#
#   bench/serve_players.sh [RATE] [LATENCY_MS] [SECONDS]   (defaults: 4194304, 30, 20; BUILD_DIR as lib.sh)
#
# Needs ffmpeg (apt-get install -y ffmpeg).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
rate=${1:-4194304}
latency=${2:-30}
film_seconds=${3:-20}
for tool in ffmpeg ffprobe curl; do
  command -v "$tool" > /dev/null || { echo "$tool is needed (apt-get install -y ffmpeg curl)" >&2; exit 2; }
done
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/seed"
# Noise keeps the film from compressing to nothing: about 40 Mbit/s, more than one link carries.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25" -t "$film_seconds" \
  -vf noise=alls=60:allf=t -c:v mpeg4 -q:v 4 -g 25 "$work/seed/film.mp4"
size=$(stat -c %s "$work/seed/film.mp4")
bench_start_emulator "$work/seed" --rate-limit "$rate" --latency "$latency"
seek=$((film_seconds / 2))
echo "film: $((size >> 20)) MiB, ${film_seconds} s; each link ${rate} B/s after ${latency} ms; seek to ${seek} s"

for flags in "" "--connections 4"; do
  addr=127.0.0.1:$(free_port)
  # shellcheck disable=SC2086
  "$netdrift" --config "$config" serve --addr "$addr" $flags > "$work/serve.out" 2> "$work/serve.err" &
  serve_pid=$!
  bench_pids+=($serve_pid)
  for _ in $(seq 100); do curl -sf -o /dev/null "http://$addr/" && break; sleep 0.1; done
  url="http://$addr/film.mp4"
  probe=$(seconds ffprobe -v error -show_entries format=duration -of csv=p=0 "$url" 2> /dev/null | tail -n1)
  frame=$(seconds ffmpeg -hide_banner -loglevel error -y -ss "$seek" -i "$url" -frames:v 1 "$work/frame.pgm" | tail -n1)
  speed=$(curl -sf -o /dev/null -w '%{speed_download}' "$url")
  python3 - "${flags:-one connection}" "$probe" "$frame" "$speed" "$rate" << 'PY'
import sys
name, probe, frame, speed, rate = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
print(f"{name:16} probe {probe:.2f} s, first frame after the seek {frame:.2f} s, "
      f"whole file {speed / 2**20:.1f} MiB/s ({speed / rate:.1f}x one link)")
PY
  kill -INT "$serve_pid"
  wait "$serve_pid" || true
done
