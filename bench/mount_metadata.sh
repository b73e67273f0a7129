#!/usr/bin/env bash
# Metadata through the mount over the service's round trip: the emulator holds back the first
# byte of every answer (--latency), and the mount runs with --attr-timeout 60s (and the default
# --dir-cache 0), so that "a second run within the attribute timeout" is well defined: every
# second run below starts well inside those 60 s.
#   1. `ls -l` of a directory of 2,000 entries on a fresh mount, against curl fetching the same
#      list pages in one process over one connection; then the same `ls -l` again.
#   2. `du -sh` and `find -ls` of a tree of 41 directories, each on a fresh mount.
#   3. `rsync -a` of 200 local files in 11 directories into the mount, then `rsync -a
#      --itemize-changes` of the same tree, on the same mount and on a fresh one.
#   4. The peer: `rclone mount` of an http remote, nginx serving a copy of the same trees behind
#      bench/delay_proxy.py, which holds back every answer by the same latency; items 1 and 2.
#      For item 3 (the http remote cannot write), `rclone mount` of a webdav remote: `rclone serve
#      webdav` of an empty local directory behind a second delaying proxy; the second rsync on
#      the same mount only.
# Calls are the emulator's counts for the list call (and precreate for rsync); for rclone, the
# requests that nginx served, or that the proxy in front of rclone's webdav server passed on.
# The second rsync on a fresh mount sees the times that the service kept, not those that the
# first mount remembers.
#
#   bench/mount_metadata.sh [RUNS] [LATENCY_MS]      (defaults: best of 3, 30 ms)
#
# Goals: cold ls -l mount/curl <= 1.5, and no list call for the second ls -l; du and find at
# most one list call per directory and page of the tree, plus one for the mount's root (the
# listing that finds the tree); the second rsync neither uploads (no precreate) nor itemises a
# file, with list calls within the same bound; rclone time / mount time >= 1.0 for ls, du and
# find, and for the second rsync on the same mount. Exits 1 when a goal is missed, 2 when a tool
# is missing. Needs /dev/fuse, nginx, rclone, rsync (scripts/install-deps.sh installs them).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
runs=${1:-3}
latency_ms=${2:-30}
entries=2000
warm_runs=5  # the second ls -l takes milliseconds: the best of 5 on each mount
[[ -e /dev/fuse ]] || { echo "no /dev/fuse: cannot mount" >&2; exit 2; }
for tool in nginx rclone rsync curl python3 timeout bc; do
  command -v $tool > /dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

echo "seeding the trees..." >&2
mkdir -p "$work/seed/big" "$work/mnt" "$work/rmnt" "$work/home/tmp"
(cd "$work/seed/big" && seq -f 'f%05g' 1 "$entries" | xargs touch)
# Several levels, so that du and find walk down into directories they found in a listing.
for d in $(seq -f 'd%02g' 0 9); do
  mkdir -p "$work/seed/tree/$d/s0/deep" "$work/seed/tree/$d/s1"
  for f in $(seq -f 'f%02g' 0 19); do head -c $((1024 + RANDOM % 3072)) /dev/urandom > "$work/seed/tree/$d/$f"; done
  for s in s0 s1; do
    for f in $(seq 0 4); do head -c $((1024 + RANDOM % 3072)) /dev/urandom > "$work/seed/tree/$d/$s/g$f"; done
  done
  for f in $(seq 0 2); do head -c 2048 /dev/urandom > "$work/seed/tree/$d/s0/deep/h$f"; done
done
for a in $(seq -f 'a%g' 0 4); do
  mkdir -p "$work/src/$a/b"
  for f in $(seq -f 'f%02g' 0 19); do
    head -c $((1024 + RANDOM % 3072)) /dev/urandom > "$work/src/$a/$f"
    head -c $((1024 + RANDOM % 3072)) /dev/urandom > "$work/src/$a/b/$f"
  done
done
bench_start_emulator "$work/seed" --latency "$latency_ms"
export TMPDIR=$work/home/tmp XDG_CACHE_HOME=$work/home/cache

# The peer's copy, in a world-readable directory of its own: nginx's workers run as another user.
static=$(mktemp -d "${BENCH_TMP:-/tmp}/netdrift-bench-static-XXXXXX")
chmod 755 "$static"
mount_pid="" rclone_pid=""
nd_unmount() {
  bench_unmount "$work/mnt"
  [[ -z $mount_pid ]] || wait "$mount_pid" 2> /dev/null || true
  mount_pid=""
}
rclone_unmount() {
  bench_unmount "$work/rmnt"
  [[ -z $rclone_pid ]] || wait "$rclone_pid" 2> /dev/null || true
  rclone_pid=""
}
# A step still running when the script is stopped keeps its mount busy: it is stopped first.
on_exit() {
  bench_stop_step
  nd_unmount
  rclone_unmount
  bench_cleanup
  rm -rf "$static"
}
trap on_exit EXIT

nd_mount() {
  "$netdrift" --config "$config" mount --attr-timeout 60s "$work/mnt" > /dev/null 2>> "$work/mount.err" &
  mount_pid=$!
  bench_wait_mounted "$work/mnt"
}

# The emulator's counts: cleared before each measurement, read after it.
reset_counts() { curl -sf -X DELETE "$base/_emulator/log" > /dev/null; }
count() { curl -sf "$base/_emulator/counts" | python3 -c "import json,sys; print(json.load(sys.stdin).get('$1', 0))"; }

# Every step is bounded by $limit seconds (bench_timed).
limit=120
min() { if [[ -z $1 ]] || (($(echo "$2 < $1" | bc))); then echo "$2"; else echo "$1"; fi; }
max() { if [[ -z $1 ]] || (($2 > $1)); then echo "$2"; else echo "$1"; fi; }
# List pages that reading every directory of a local tree once takes: a page holds 1000
# entries, and a full last page is followed by an empty one.
pages_of() {
  python3 -c 'import os,sys; print(sum(len(ds + fs) // 1000 + 1 for _, ds, fs in os.walk(sys.argv[1])))' "$1"
}
dirs_of() { find "$1" -type d | wc -l; }

line() { printf '%-52s %8.3f s  %-28s %s\n' "$@"; }
ratio() { printf '%.2f' "$(echo "scale=3; $1 / $2" | bc)"; }

echo "latency ${latency_ms} ms before the first byte of every answer; mount --attr-timeout 60s," \
  "--dir-cache 0;" \
  "best of $runs fresh mounts (second ls -l: best of $((runs * warm_runs))); calls: the most of any run"

# 1. ls -l of 2,000 entries, cold and again, against curl fetching the same pages.
pages=$((entries / 1000 + 1))
: > "$work/curl.cfg"
for ((i = 0; i < pages; i++)); do
  cat >> "$work/curl.cfg" << EOF
url = "$base/rest/2.0/xpan/file?method=list&dir=%2Fbig&start=$((i * 1000))&limit=1000&access_token=$token"
output = "/dev/null"
EOF
done
printf 'user-agent = "pan.baidu.com"\nsilent\nfail\n' >> "$work/curl.cfg"
chmod 600 "$work/curl.cfg"
t_curl="" t_cold="" t_warm="" c_cold="" c_warm=""
for _ in $(seq "$runs"); do
  bench_timed t /dev/null curl -K "$work/curl.cfg"
  t_curl=$(min "$t_curl" "$t")
  nd_mount
  reset_counts
  bench_timed t "$work/ls.out" ls -l "$work/mnt/big"
  t_cold=$(min "$t_cold" "$t")
  c_cold=$(max "$c_cold" "$(count list)")
  listed=$(($(wc -l < "$work/ls.out") - 1))
  [[ $listed -eq $entries ]] || { echo "ls -l listed $listed entries, expected $entries" >&2; exit 1; }
  for _ in $(seq "$warm_runs"); do
    reset_counts
    bench_timed t /dev/null ls -l "$work/mnt/big"
    t_warm=$(min "$t_warm" "$t")
    c_warm=$(max "$c_warm" "$(count list)")
  done
  nd_unmount
done
r_cold=$(ratio "$t_cold" "$t_curl")
line "curl, $pages list pages of /big in one process (ref)" "$t_curl" "$pages calls" ""
line "ls -l /big ($entries entries), fresh mount" "$t_cold" "$c_cold list calls" \
  "mount/curl $r_cold (goal <= 1.5) $(bench_goal "$r_cold <= 1.5")"
line "ls -l /big again, within the attribute timeout" "$t_warm" "$c_warm list calls" \
  "(goal 0 calls) $(bench_goal "$c_warm == 0")"

# 2. du -sh and find -ls of the tree, each on a fresh mount.
tree_dirs=$(dirs_of "$work/seed/tree")
tree_pages=$(($(pages_of "$work/seed/tree") + 1))  # and the root's listing, which finds /tree
t_du="" c_du="" t_find="" c_find=""
for _ in $(seq "$runs"); do
  nd_mount
  reset_counts
  bench_timed t /dev/null du -sh "$work/mnt/tree"
  t_du=$(min "$t_du" "$t")
  c_du=$(max "$c_du" "$(count list)")
  nd_unmount
  nd_mount
  reset_counts
  bench_timed t "$work/find.out" find "$work/mnt/tree" -ls
  t_find=$(min "$t_find" "$t")
  c_find=$(max "$c_find" "$(count list)")
  nd_unmount
done
found=$(wc -l < "$work/find.out")
want=$(find "$work/seed/tree" | wc -l)
[[ $found -eq $want ]] || { echo "find -ls listed $found entries, expected $want" >&2; exit 1; }
line "du -sh /tree ($tree_dirs directories), fresh mount" "$t_du" "$c_du list calls" \
  "(goal <= $tree_pages) $(bench_goal "$c_du <= $tree_pages")"
line "find -ls /tree, fresh mount" "$t_find" "$c_find list calls" \
  "(goal <= $tree_pages) $(bench_goal "$c_find <= $tree_pages")"

# 3. rsync of a local tree into the mount, then again: the second run finds every file with its
# size and modification time and so should neither upload nor itemise anything. Once on the
# same mount, once on a fresh one (where the times come from the service's listing).
src_files=$(find "$work/src" -type f | wc -l)
src_dirs=$(dirs_of "$work/src")
src_pages=$(($(pages_of "$work/src") + 1))
limit=240
nd_mount
reset_counts
bench_timed t_rsync1 /dev/null rsync -a "$work/src/" "$work/mnt/up/"
line "rsync -a, $src_files files ($src_dirs directories)" "$t_rsync1" \
  "$(count list) list, $(count precreate) precreate" ""
again() { # LABEL
  reset_counts
  local t c_list c_pre changed
  bench_timed t "$work/rsync.out" rsync -a --itemize-changes "$work/src/" "$work/mnt/up/"
  c_list=$(count list)
  c_pre=$(count precreate)
  changed=$(grep -c '^>f' "$work/rsync.out" || true)
  line "rsync -ai again, $1" "$t" "$c_list list, $c_pre precreate" \
    "$changed >f (goal 0 precreate, <= $src_pages list, 0 >f) $(bench_goal "$c_pre == 0 && $c_list <= $src_pages && $changed == 0")"
  again_t=$t
}
again "same mount"
t_again=$again_t  # rclone's second rsync compares with this one
nd_unmount
nd_mount
again "fresh mount"
nd_unmount
limit=120

# 4. The peer: rclone's mount of nginx's listing of the same trees, behind the same latency.
cp -r "$work/seed/big" "$work/seed/tree" "$static/"
chmod -R a+rX "$static"
bench_start_static_nginx "$static"
bench_start_delay_proxy proxy "$nginx_port" "$latency_ms"
requests() { wc -l < "$work/nginx/access.log"; }

# --read-only: the http remote cannot write. --attr-timeout 60s: the kernel keeps entries as
# long as it does for the mount, so that the second ls -l compares the same thing. Otherwise
# rclone's defaults (its listings stay for --dir-cache-time 5m, files are sized by HEAD requests,
# --checkers 8 of them at once).
rclone_mount() { # [REMOTE [FLAGS...]]
  local remote=${1:-":http,url='http://127.0.0.1:$proxy_port/':"}
  local flags=("${@:2}")
  (($# > 0)) || flags=(--read-only)
  rclone mount "$remote" "$work/rmnt" "${flags[@]}" --attr-timeout 60s 2>> "$work/rclone.err" &
  rclone_pid=$!
  bench_wait_mounted "$work/rmnt"
}
rt_cold="" rt_warm="" rc_cold="" rc_warm="" rt_du="" rc_du="" rt_find="" rc_find=""
for _ in $(seq "$runs"); do
  rclone_mount
  n=$(requests)
  bench_timed t "$work/ls.out" ls -l "$work/rmnt/big"
  rt_cold=$(min "$rt_cold" "$t")
  rc_cold=$(max "$rc_cold" "$(($(requests) - n))")
  listed=$(($(wc -l < "$work/ls.out") - 1))
  [[ $listed -eq $entries ]] || echo "ls -l through rclone listed $listed entries, expected $entries" >&2
  for _ in $(seq "$warm_runs"); do
    n=$(requests)
    bench_timed t /dev/null ls -l "$work/rmnt/big"
    rt_warm=$(min "$rt_warm" "$t")
    rc_warm=$(max "$rc_warm" "$(($(requests) - n))")
  done
  rclone_unmount
  rclone_mount
  n=$(requests)
  bench_timed t /dev/null du -sh "$work/rmnt/tree"
  rt_du=$(min "$rt_du" "$t")
  rc_du=$(max "$rc_du" "$(($(requests) - n))")
  rclone_unmount
  rclone_mount
  n=$(requests)
  bench_timed t /dev/null find "$work/rmnt/tree" -ls
  rt_find=$(min "$rt_find" "$t")
  rc_find=$(max "$rc_find" "$(($(requests) - n))")
  rclone_unmount
done
speed() { # NAME RCLONE_TIME MOUNT_TIME REQUESTS
  local r
  r=$(ratio "$2" "$3")
  line "rclone mount: $1" "$2" "$4 requests" "rclone/mount $r (goal >= 1.0) $(bench_goal "$r >= 1.0")"
}
echo "rclone mount --read-only --attr-timeout 60s of :http: over nginx and a ${latency_ms} ms delaying proxy"
speed "ls -l /big, fresh mount" "$rt_cold" "$t_cold" "$rc_cold"
speed "ls -l /big again" "$rt_warm" "$t_warm" "$rc_warm"
speed "du -sh /tree, fresh mount" "$rt_du" "$t_du" "$rc_du"
speed "find -ls /tree, fresh mount" "$rt_find" "$t_find" "$rc_find"

# rsync's peer: rclone's own webdav server of an empty directory, behind a second delaying proxy
# that logs the first line of every request it passes on (rclone's server keeps no such log).
# The mount has only --attr-timeout 60s, and so rclone's defaults otherwise: --vfs-cache-mode off
# (rsync writes each file once, from the start, into a temporary name and then renames it, which
# that mode allows), and no webdav vendor (rclone's server is none of the listed ones).
# This rclone's webdav remote cannot set a modification time on its own server (nor does the
# server take one with the upload), so the files get the upload's time: the second rsync then
# finds every file changed and sends it again, which its >f count shows.
mkdir -p "$work/dav"
bench_start_rclone_webdav "$work/dav"
: > "$work/dav_requests.log"
nginx_proxy_port=$proxy_port
bench_start_delay_proxy dav_proxy "$dav_port" "$latency_ms" "$work/dav_requests.log"
dav_proxy_port=$proxy_port
proxy_port=$nginx_proxy_port
dav_requests() { wc -l < "$work/dav_requests.log"; }
# The requests since N, by method (say "200 PUT, 400 PROPFIND").
dav_methods() { # N
  tail -n "+$(($1 + 1))" "$work/dav_requests.log" | awk '{print $1}' | sort | uniq -c | sort -rn |
    awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}'
}
limit=240
rclone_mount ":webdav,url='http://127.0.0.1:$dav_proxy_port/':"
n=$(dav_requests)
bench_timed rt_rsync1 /dev/null rsync -a "$work/src/" "$work/rmnt/up/"
rc_rsync1=$(($(dav_requests) - n))
rm_rsync1=$(dav_methods "$n")
n=$(dav_requests)
bench_timed rt_again "$work/rsync.out" rsync -a --itemize-changes "$work/src/" "$work/rmnt/up/"
rc_again=$(($(dav_requests) - n))
rm_again=$(dav_methods "$n")
r_changed=$(grep -c '^>f' "$work/rsync.out" || true)
rclone_unmount
limit=120
stored=$( (find "$work/dav/up" -type f 2> /dev/null || true) | wc -l)
[[ $stored -eq $src_files ]] || echo "rclone's webdav server holds $stored files, expected $src_files" >&2
r=$(ratio "$rt_again" "$t_again")
echo "rclone mount --attr-timeout 60s of :webdav: (rclone serve webdav) over a ${latency_ms} ms delaying proxy"
line "rclone mount: rsync -a, $src_files files" "$rt_rsync1" "$rc_rsync1 requests" "($rm_rsync1)"
line "rclone mount: rsync -ai again, same mount" "$rt_again" "$rc_again requests" \
  "$r_changed >f; rclone/mount $r (goal >= 1.0) $(bench_goal "$r >= 1.0") ($rm_again)"

if [[ -s $work/late ]]; then
  echo "steps that failed or did not end within their limit:"
  sed 's/^/  /' "$work/late"
fi
[[ -s $work/missed || -s $work/late ]] && exit 1
exit 0
