#!/usr/bin/env bash
# `sync` of a backup over the service's round trip (emulator --latency), beside the peer:
#   1. A tree of FILES small files (1-4 KiB, 100 to a directory) is synced once to the emulator
#      with no latency, and copied for the peer into a directory served by `rclone serve webdav`
#      behind bench/delay_proxy.py at the same latency.
#   2. Then 100 files change and 100 are deleted locally, and `sync --transfers 8` runs at the
#      latency: its time, its list calls (one per remote directory is the goal), its uploads
#      (precreate calls) and deletion calls (filemanager: the deletions batched).
#   3. `rclone sync --transfers 8` of the same change against the WebDAV peer: its time.
#   4. `sync` again with nothing changed: its list calls and peak resident memory (GNU time %M).
#
#   BUILD_DIR=build bench/backup.sh [FILES] [LATENCY_MS]   (defaults: 10000 30)
#
# Goals: one list call per remote directory (and the target's parent), 100 uploads, at most one
# filemanager call per hundred deletions, and rclone time / netdrift time >= 1.0. Exits 1 when a
# goal is missed or a step fails, 2 when a tool is missing.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
files=${1:-10000}
latency_ms=${2:-30}
per_dir=100
changed=100
deleted=100
for tool in rclone curl python3 timeout bc; do
  command -v $tool > /dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time (GNU time) is not installed" >&2; exit 2; }
on_exit() {
  bench_stop_step
  bench_cleanup
}
trap on_exit EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
limit=${LIMIT:-600}

echo "writing ${files} files..." >&2
python3 - "$work/tree" "$files" "$per_dir" << 'PY'
import os, random, sys
root, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // per))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 4095)))
PY
mkdir -p "$work/seed" "$work/peer"
bench_start_emulator "$work/seed"
nd() { "$netdrift" --config "$config" "$@"; }
link() { curl -sf -X POST "$base/_emulator/link" -d "{\"latency_ms\":$1}" > /dev/null; }
count() { curl -sf "$base/_emulator/counts" | json_field ".get('$1', 0)"; }

bench_timed first "$work/first.out" "$netdrift" --config "$config" sync --transfers 8 "$work/tree" /backup
cp -a "$work/tree/." "$work/peer/"
bench_start_rclone_webdav "$work/peer"
bench_start_delay_proxy dav "$dav_port" "$latency_ms"

# The same change on the local side: files rewritten (new size) and deleted, spread over the tree.
python3 - "$work/tree" "$files" "$per_dir" "$changed" "$deleted" << 'PY'
import os, sys
root, n, per, changed, deleted = sys.argv[1], *map(int, sys.argv[2:])
step = n // (changed + deleted)
for k in range(changed + deleted):
    i = k * step
    p = os.path.join(root, "d%03d" % (i // per), "f%05d.bin" % i)
    if k < changed:
        with open(p, "ab") as f:
            f.write(b"changed")
    else:
        os.remove(p)
PY

link "$latency_ms"
curl -sf -X DELETE "$base/_emulator/log" > /dev/null
bench_timed ours "$work/sync.out" "$netdrift" --config "$config" sync --transfers 8 "$work/tree" /backup
lists=$(count list)
uploads=$(count precreate)
manages=$(count filemanager)
dirs=$(( (files + per_dir - 1) / per_dir + 1 ))

bench_timed peer "$work/rclone.out" rclone sync --transfers 8 --webdav-url "http://127.0.0.1:$proxy_port" \
  "$work/tree" :webdav:
curl -sf -X DELETE "$base/_emulator/log" > /dev/null
bench_timed again "$work/again.out" /usr/bin/time -f "%M" "$netdrift" --config "$config" sync --transfers 8 \
  "$work/tree" /backup
again_lists=$(count list)
rss=$(tail -n1 "$work/again.out")

echo "files: $files, latency: ${latency_ms} ms, remote directories: $dirs (with the target)"
echo "sync of $changed changed and $deleted deleted: ${ours} s; list calls $lists, uploads $uploads, filemanager calls $manages"
echo "  one listing per directory (and the target's parent): $(bench_goal "$lists <= $dirs + 1")"
echo "  $changed uploads: $(bench_goal "$uploads == $changed")"
echo "  deletions batched: $(bench_goal "$manages <= ($deleted + 99) / 100")"
echo "rclone sync --transfers 8 over WebDAV: ${peer} s; rclone / netdrift: $(echo "scale=2; $peer / $ours" | bc)" \
  "$(bench_goal "$peer / $ours >= 1.0")"
echo "sync with nothing changed: ${again} s, list calls $again_lists, peak RSS ${rss} KiB"
if [[ -s $work/late ]]; then echo "steps that failed:"; cat "$work/late"; exit 1; fi
[[ -s $work/missed ]] && exit 1
exit 0
