#!/usr/bin/env bash
# Everyday work in the mount over the service's round trip, beside rclone's mount in the same run:
# the emulator holds back the first byte of every answer by LATENCY_MS (--latency), and the peer
# is `rclone mount --vfs-cache-mode full` (its default write-back) of `rclone serve webdav` of a
# local directory behind bench/delay_proxy.py at the same latency.
#
#   NETDRIFT_MOUNT_FLAGS="--cache-size 1G --write-back 2s" bench/mount_everyday.sh
#
# Environment:
#   NETDRIFT_MOUNT_FLAGS  extra flags of `netdrift mount` (default none: the mount as it is out of
#                         the box); when they hold --write-back, the crash run follows the table
#   NETDRIFT_CRASH_FLAGS  the flags of the mount that is killed in the crash run (default:
#                         NETDRIFT_MOUNT_FLAGS with --write-back 1h --transfers 4, so that every
#                         file still waits when the mount dies)
#   BENCH_CRASH=0|1       leaves the crash run out, or runs it whatever the flags
#   BENCH_SMALL=1         a quick check with fewer and smaller trees
#   BENCH_SIDES           the mounts to run the steps on: "nd rc" (default), "nd" or "rc"
#   LATENCY_MS            default 30
#   STEP_LIMIT            seconds that a command, and then its settling, may take (default 300;
#                         120 small); a step that fails or takes longer is listed at the end and
#                         its settling is not waited for
#
# Steps, each on both mounts in the same order: `git clone` of a generated repository (200 files,
# 20 commits) from a local path into the mount, `git status`, `git log`, an edit of 10 files and
# `git commit -a`, `git gc`; `tar xf`, `cp -r` and `rsync -a` of 500 small files, `rsync -a` again
# (the files it sent); 200 small files created by a shell loop; `cat` of 50 small files that the
# service held before the mount (cold); `grep -r` over 200 files read once before (warm); after a
# remount, `diff -r` of the 500 files of tar xf against their source; sqlite3 in WAL mode, 10
# transactions of 10 inserts and a query.
#
# For every step: the command's time; the time from its start until the service holds exactly
# the expected files with the expected MD5s, nothing missing and nothing extra ("settled":
# the emulator's tree read through its control interface, rclone's through the webdav server's
# directory, polled every 0.1 s); the requests from the start until settled (the emulator's
# counts per endpoint; for rclone, the requests that the delaying proxy passed on); the mount's
# peak RSS within the step (VmHWM, reset before the step through /proc/PID/clear_refs). The
# expected files are the source tree for tar, cp, rsync and the created files; for the git and
# sqlite steps, what the mount shows once the command ended, read through it (reads that the
# requests then include).
#
# The crash run (with --write-back in NETDRIFT_MOUNT_FLAGS): 2,000 small files copied into a
# mount that holds them back, the mount killed with SIGKILL 1 s after the copy, a new mount with
# NETDRIFT_MOUNT_FLAGS --transfers 4 and the same cache directory started: the time from its start
# until all 2,000 are on the service, MD5-identical, no duplicate (nothing extra in the
# directory). Beside it, uninterrupted: 2,000 other files copied into that mount, timed from the
# copy's end until they are on the service; and `netdrift upload --transfers 4` of 2,000 more.
# Goal: recovery at most 1.5 times the uninterrupted uploads through the mount.
#
# Goals: rclone/netdrift >= 1.0 for every command and every settling; exits 1 when one is missed
# or a step fails, 2 when a tool is missing. Needs /dev/fuse, rclone, git, rsync, sqlite3, tar.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
[[ -e /dev/fuse ]] || { echo "no /dev/fuse: cannot mount" >&2; exit 2; }
for tool in rclone git rsync sqlite3 tar diff curl python3 timeout bc; do
  command -v $tool > /dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
latency_ms=${LATENCY_MS:-30}
read -r -a mount_flags <<< "${NETDRIFT_MOUNT_FLAGS:-}"
if [[ ${BENCH_SMALL:-0} == 1 ]]; then
  repo_files=40 repo_commits=5 small_files=100 created=40 cat_files=10 grep_files=40 crash_files=200
  limit=${STEP_LIMIT:-120}
else
  repo_files=200 repo_commits=20 small_files=500 created=200 cat_files=50 grep_files=200 crash_files=2000
  limit=${STEP_LIMIT:-300}
fi
helper=$here/everyday.py
export HOME=$work/home TMPDIR=$work/home/tmp XDG_CACHE_HOME=$work/home/cache
export RCLONE_CONFIG=$work/rclone.conf
# The mounts' files may belong to another user than the one running git.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0='*'
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
mkdir -p "$HOME/tmp" "$XDG_CACHE_HOME" "$work/mnt" "$work/rmnt" "$work/res"
: > "$RCLONE_CONFIG"
: > "$work/late"

# Small files of 512 B to 4 KiB of random bytes: N files in directories of 50 under DIR.
small_tree() { # DIR N
  local i
  for ((i = 0; i < $2; i++)); do
    mkdir -p "$1/d$((i / 50))"
    head -c $((512 + RANDOM % 3584)) /dev/urandom > "$1/d$((i / 50))/f$i.bin"
  done
}

echo "seeding the trees..." >&2
# The repository: source-like text files in 10 directories, each commit changing a tenth of them.
repo=$work/repo
mkdir -p "$repo"
git -C "$repo" init -q
for ((i = 0; i < repo_files; i++)); do
  mkdir -p "$repo/src/m$((i % 10))"
  base64 -w 76 < <(head -c $((1024 + RANDOM % 6144)) /dev/urandom) > "$repo/src/m$((i % 10))/f$i.c"
done
git -C "$repo" add -A
git -C "$repo" commit -qm "commit 0"
for ((c = 1; c < repo_commits; c++)); do
  for ((i = c % 10; i < repo_files; i += 10)); do echo "change $c" >> "$repo/src/m$((i % 10))/f$i.c"; done
  git -C "$repo" commit -qam "commit $c"
done
small_tree "$work/small" "$small_files"
tar cf "$work/small.tar" -C "$work/small" .
# What the shell loop creates, made here first for its manifest.
create_files() { # DIR N
  local i
  mkdir -p "$1"
  for ((i = 0; i < $2; i++)); do printf 'file %d\nsome text for file %d\n' "$i" "$i" > "$1/n$i.txt"; done
}
export -f create_files
create_files "$work/created" "$created"
# Held by both services before their mounts start.
small_tree "$work/seed/cat" "$cat_files"
for ((i = 0; i < grep_files; i++)); do
  mkdir -p "$work/seed/grep/g$((i / 50))"
  { base64 -w 76 < <(head -c 2048 /dev/urandom); ((i % 7)) || echo "needle $i"; } > "$work/seed/grep/g$((i / 50))/t$i.txt"
done
grep_hits=$(grep -r needle "$work/seed/grep" | wc -l)
# The crash run's mounts: the one killed holds every file back (write-back 1h), the next one and
# the uninterrupted one upload as the given flags say, four at a time.
crash=0 write_back=0 crash_flags=() skip=0
for f in "${mount_flags[@]}"; do
  if ((skip)); then skip=0; continue; fi
  case $f in
    --write-back) write_back=1 skip=1 ;;
    --write-back=*) write_back=1 ;;
    *) crash_flags+=("$f") ;;
  esac
done
recover_flags=("${mount_flags[@]}")
if ((write_back)); then
  crash=1
  crash_flags+=(--write-back 1h --transfers 4)
  recover_flags+=(--transfers 4)
else
  crash_flags=("${mount_flags[@]}")
fi
[[ -n ${NETDRIFT_CRASH_FLAGS:-} ]] && read -r -a crash_flags <<< "$NETDRIFT_CRASH_FLAGS"
[[ -n ${BENCH_CRASH:-} ]] && crash=$BENCH_CRASH
if ((crash)); then
  small_tree "$work/crash" "$crash_files"
  small_tree "$work/crashmnt" "$crash_files"
  small_tree "$work/crashref" "$crash_files"
fi
for d in small created crash crashmnt crashref; do
  if [[ -d $work/$d ]]; then python3 "$helper" manifest "$work/$d" "$work/$d.manifest"; fi
done

bench_start_emulator "$work/seed" --latency "$latency_ms"
mkdir -p "$work/dav"
cp -r "$work/seed/." "$work/dav/"
bench_start_rclone_webdav "$work/dav"
: > "$work/dav_requests.log"
bench_start_delay_proxy dav_proxy "$dav_port" "$latency_ms" "$work/dav_requests.log"
dav_url="http://127.0.0.1:$proxy_port/"

# The mounts. An unmount waits for the program to end (it may finish uploads first), at most
# $limit seconds, then kills it.
mount_pid=""
stop_mount() { # DIR
  bench_unmount "$1"
  if [[ -n $mount_pid ]]; then
    for _ in $(seq $((limit * 10))); do kill -0 "$mount_pid" 2> /dev/null || break; sleep 0.1; done
    kill -9 "$mount_pid" 2> /dev/null && echo "the mount at $1 did not end within $limit s: killed" >&2
    wait "$mount_pid" 2> /dev/null || true
  fi
  mount_pid=""
}
start_nd() { # [FLAGS...]: the flags instead of NETDRIFT_MOUNT_FLAGS
  local flags=("${mount_flags[@]}")
  (($#)) && flags=("$@")
  "$netdrift" --config "$config" mount "${flags[@]}" "$work/mnt" > /dev/null 2>> "$work/mount.err" &
  mount_pid=$!
  bench_wait_mounted "$work/mnt"
}
start_rc() {
  rclone mount ":webdav,url='$dav_url':" "$work/rmnt" --vfs-cache-mode full \
    --cache-dir "$work/rclone-cache" 2>> "$work/rclone.err" &
  mount_pid=$!
  bench_wait_mounted "$work/rmnt"
}
on_exit() {
  bench_stop_step
  [[ -n $mount_pid ]] && kill -9 "$mount_pid" 2> /dev/null
  bench_unmount "$work/mnt"
  bench_unmount "$work/rmnt"
  bench_cleanup
}
trap on_exit EXIT

# One side's view: its mount point, its requests, and how to wait for its service.
side=""
use_side() { # nd | rc
  side=$1
  if [[ $side == nd ]]; then mnt=$work/mnt; else mnt=$work/rmnt; fi
}
reset_requests() {
  if [[ $side == nd ]]; then curl -sf -X DELETE "$base/_emulator/log" > /dev/null; else dav_mark=$(wc -l < "$work/dav_requests.log"); fi
}
requests() {
  if [[ $side == nd ]]; then
    python3 "$helper" counts "$base"
  else
    tail -n "+$((dav_mark + 1))" "$work/dav_requests.log" | awk '{print $1}' | sort | uniq -c | sort -rn |
      awk '{n += $1; s = s (NR > 1 ? ", " : "") $2 " " $1} END {printf "%d%s\n", n, (n ? " (" s ")" : "")}'
  fi
}
settle() { # REMOTE_DIR MANIFEST
  if [[ $side == nd ]]; then
    python3 "$helper" settle emulator "$base" "/$1" "$2" "$limit"
  else
    python3 "$helper" settle dir "$work/dav/$1" "$2" "$limit"
  fi
}
# Seconds from START (date +%s%N) until the service holds REMOTE_DIR as MANIFEST says, or FAIL
# (with WHAT's line in $work/late).
settled_since() { # START REMOTE_DIR MANIFEST WHAT
  if settle "$2" "$3" 2> "$work/settle.err"; then
    echo "scale=3; ($(date +%s%N) - $1) / 1000000000" | bc
  else
    echo "$4: $(cat "$work/settle.err")" >> "$work/late"
    echo FAIL
  fi
}
reset_peak() { echo 5 > "/proc/$mount_pid/clear_refs" 2> /dev/null || true; }
peak_mib() { awk '/^VmHWM/{printf "%.1f", $2 / 1024}' "/proc/$mount_pid/status" 2> /dev/null || echo "?"; }

# One step: runs the function TASK on the mount point (bounded by $limit), then, with a REMOTE_DIR, waits until the service
# holds that directory as MANIFEST says ("view": as the mount shows it after the command). Writes
# "command settled requests peak note" to $work/res/SIDE.NAME.
step() { # NAME REMOTE_DIR MANIFEST TASK
  local name=$1 dir=$2 manifest=$3 task=$4 t_cmd t_settled start end ok=1 late
  : > "$work/note"
  late=$(wc -l < "$work/late")
  reset_requests
  reset_peak
  start=$(date +%s%N)
  bench_timed t_cmd "$work/out.$side.$name" bash -c "$task \"\$1\"" "$name" "$mnt"
  (($(wc -l < "$work/late") == late)) || ok=0
  if ((ok)) && [[ -n $dir ]]; then
    if [[ $manifest == view ]]; then
      manifest=$work/view.$side.$name
      python3 "$helper" manifest "$mnt/$dir" "$manifest" || : > "$manifest"
    fi
    if ! settle "$dir" "$manifest" 2> "$work/settle.err"; then
      echo "$side $name: $(cat "$work/settle.err")" >> "$work/late"
      ok=0
    fi
  fi
  end=$(date +%s%N)
  t_settled=$(echo "scale=3; ($end - $start) / 1000000000" | bc)
  ((ok)) || t_settled="FAIL"
  printf '%s\t%s\t%s\t%s\t%s\n' "$t_cmd" "$t_settled" "$(requests)" "$(peak_mib)" "$(cat "$work/note")" > "$work/res/$side.$name"
  echo "  $side $name: ${t_cmd} s, settled ${t_settled}" >&2
}

# The tasks, each given the mount point.
git_clone() { git clone -q "$repo" "$1/git"; }
git_status() { git -C "$1/git" status --short; }
git_log() { git -C "$1/git" log --stat > /dev/null; }
git_commit() {
  local i
  for ((i = 0; i < repo_files; i += repo_files / 10)); do echo "edited" >> "$1/git/src/m$((i % 10))/f$i.c"; done
  git -C "$1/git" commit -qam edit
}
git_gc() { git -C "$1/git" gc -q; }
tar_xf() { mkdir "$1/tar" && tar xf "$work/small.tar" -C "$1/tar"; }
cp_r() { cp -r "$work/small" "$1/cp"; }
rsync_a() { rsync -a --stats "$work/small/" "$1/rsync/"; }
create() { create_files "$1/create" "$created"; }
cat_cold() { cat "$1"/cat/*/* > /dev/null; }
grep_warm() { [[ $(grep -r needle "$1/grep" | wc -l) -eq $grep_hits ]]; }
diff_r() { diff -r "$work/small" "$1/tar"; }
sqlite_wal() {
  mkdir -p "$1/db"
  {
    echo "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT);"
    for ((t = 0; t < 10; t++)); do
      echo "BEGIN;"
      for ((r = 0; r < 10; r++)); do echo "INSERT INTO t VALUES ($((t * 10 + r)), 'row $t.$r');"; done
      echo "COMMIT;"
    done
    echo "SELECT count(*) FROM t;"
  } | sqlite3 "$1/db/t.db" | tail -n1 | grep -qx 100
}
export repo repo_files work created grep_hits
export -f git_clone git_status git_log git_commit git_gc tar_xf cp_r rsync_a create cat_cold grep_warm diff_r sqlite_wal

steps=(git_clone git_status git_log git_commit git_gc tar_xf cp_r rsync_a rsync_again create cat_cold grep_warm diff_r sqlite)
run_side() { # nd | rc
  use_side "$1"
  export mnt
  if [[ $side == nd ]]; then start_nd; else start_rc; fi
  step git_clone git view git_clone
  step git_status git view git_status
  step git_log git view git_log
  step git_commit git view git_commit
  step git_gc git view git_gc
  step tar_xf tar "$work/small.manifest" tar_xf
  step cp_r cp "$work/small.manifest" cp_r
  step rsync_a rsync "$work/small.manifest" rsync_a
  step rsync_again rsync "$work/small.manifest" rsync_a
  sent=$(awk -F': ' '/^Number of regular files transferred/{print $2}' "$work/out.$side.rsync_again" || true)
  sed -i "s/\t[^\t]*\$/\tsent ${sent:-?} files/" "$work/res/$side.rsync_again"
  step create create "$work/created.manifest" create
  step cat_cold "" "" cat_cold
  timeout "$limit" bash -c 'grep_warm "$1"' _ "$mnt" > /dev/null 2>&1 || true
  step grep_warm "" "" grep_warm
  # A remount: the mount knows nothing of the tree but what it keeps on disk.
  if [[ $side == nd ]]; then stop_mount "$work/mnt"; start_nd; else stop_mount "$work/rmnt"; start_rc; fi
  step diff_r "" "" diff_r
  step sqlite db view sqlite_wal
  if [[ $side == nd ]]; then stop_mount "$work/mnt"; else stop_mount "$work/rmnt"; fi
}

for s in ${BENCH_SIDES:-nd rc}; do
  case $s in
    nd) echo "running the steps on netdrift's mount (flags: ${NETDRIFT_MOUNT_FLAGS:-none})..." >&2 ;;
    rc) echo "running the steps on rclone's mount..." >&2 ;;
    *) echo "BENCH_SIDES: nd, rc or both, not $s" >&2; exit 2 ;;
  esac
  run_side "$s"
done

# The crash run: uploads waiting in the cache when the mount dies, finished by the next mount;
# beside it the same kind of uploads uninterrupted, through the mount and by the upload command.
if ((crash)); then
  echo "the crash run..." >&2
  use_side nd
  start_nd "${crash_flags[@]}"
  reset_requests
  bench_timed t_write "$work/out.crash.write" cp -r "$work/crash" "$work/mnt/crash"
  sleep 1
  before_kill=$(requests)
  kill -9 "$mount_pid"
  wait "$mount_pid" 2> /dev/null || true
  mount_pid=""
  fusermount3 -u -z "$work/mnt" 2> /dev/null || umount -l "$work/mnt" 2> /dev/null || true
  reset_requests
  start=$(date +%s%N)
  start_nd "${recover_flags[@]}"
  reset_peak
  t_recover=$(settled_since "$start" crash "$work/crash.manifest" "crash run")
  recover_requests=$(requests)
  recover_peak=$(peak_mib)
  # Uninterrupted: the same number of files copied into the mount, timed from the copy's end.
  reset_requests
  reset_peak
  bench_timed t_copy "$work/out.crash.copy" cp -r "$work/crashmnt" "$work/mnt/crashmnt"
  t_mount=$(settled_since "$(date +%s%N)" crashmnt "$work/crashmnt.manifest" "crash run, uninterrupted")
  mount_requests=$(requests)
  mount_peak=$(peak_mib)
  stop_mount "$work/mnt"
  reset_requests
  start=$(date +%s%N)
  bench_timed t_cmd "$work/out.crash.upload" "$netdrift" --config "$config" upload --transfers 4 "$work/crashref" /crashref
  t_upload=$(settled_since "$start" crashref "$work/crashref.manifest" "crash run, upload")
  upload_requests=$(requests)
fi

# The table.
number() { [[ $1 =~ ^[0-9]*\.?[0-9]+$ ]] && (($(echo "$1 > 0" | bc))); }
ratio() { if number "$1" && number "$2"; then printf '%.2f' "$(echo "scale=4; $1 / $2" | bc)"; else echo "-"; fi; }
field() { if [[ -f $work/res/$1 ]]; then cut -f"$2" "$work/res/$1"; else echo "-"; fi; }
echo
echo "latency ${latency_ms} ms before every answer; netdrift mount ${NETDRIFT_MOUNT_FLAGS:-(no flags)};" \
  "rclone mount --vfs-cache-mode full of :webdav: over rclone serve webdav"
echo "times in s (command / settled), requests from the start until settled, peak RSS in MiB;" \
  "ratio = rclone / netdrift (goal >= 1.0)"
echo
echo "| step | netdrift cmd | settled | requests | RSS | rclone cmd | settled | requests | RSS | ratio cmd | ratio settled | note |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for s in "${steps[@]}"; do
  nc=$(field "nd.$s" 1) ns=$(field "nd.$s" 2) rc=$(field "rc.$s" 1) rs=$(field "rc.$s" 2)
  rcmd=$(ratio "$rc" "$nc") rset=$(ratio "$rs" "$ns")
  for r in "$rcmd" "$rset"; do
    if [[ $r == - ]]; then echo "$s: no ratio" >> "$work/missed"; else bench_goal "$r >= 1.0" > /dev/null; fi
  done
  note=""
  [[ -f $work/res/nd.$s ]] && note=$(field "nd.$s" 5)
  [[ -f $work/res/rc.$s && -n $(field "rc.$s" 5) ]] && note="${note:+$note; }rclone $(field "rc.$s" 5)"
  echo "| $s | $nc | $ns | $(field "nd.$s" 3) | $(field "nd.$s" 4) | $rc | $rs | $(field "rc.$s" 3) | $(field "rc.$s" 4) | $rcmd | $rset | $note |"
done
if ((crash)); then
  r=$(ratio "$t_recover" "$t_mount")
  echo
  echo "crash run, $crash_files files of 512 B to 4 KiB each:"
  echo "- copied into a mount with ${crash_flags[*]:-(no flags)}: $t_write s; requests until the SIGKILL 1 s later: $before_kill"
  echo "- the next mount (${recover_flags[*]:-no flags}) had them all on the service, MD5-identical, no duplicate," \
    "$t_recover s after its start; requests $recover_requests; peak RSS $recover_peak MiB"
  echo "- uninterrupted, as many other files copied into that mount ($t_copy s) were on the service" \
    "$t_mount s after the copy; requests $mount_requests; peak RSS $mount_peak MiB"
  echo "- netdrift upload --transfers 4 of as many other files: $t_upload s; requests $upload_requests"
  if [[ $r == - ]]; then
    echo "crash run: no ratio" >> "$work/missed"
    echo "- recovery / uninterrupted: - (goal <= 1.5) MISSED"
  else
    echo "- recovery / uninterrupted: $r (goal <= 1.5) $(bench_goal "$r <= 1.5")"
  fi
fi
if [[ -s $work/late ]]; then
  echo
  echo "steps that failed or did not end within their limit:"
  sed 's/^/  /' "$work/late"
fi
[[ -s $work/missed || -s $work/late ]] && exit 1
exit 0
