#!/usr/bin/env bash
# Trees of many small files over the service's round trip: the emulator holds back the first
# byte of every answer (--latency), so that a run's time is set by the number of calls it makes
# one after the other, and what --transfers buys is how many of those waits overlap.
#   1. `upload` of new small files (1-4 KiB, 100 to a directory): one at a time (no flag), and
#      2,000 of them in 20 directories with --transfers 8. Files per second of each and their
#      ratio; the calls per file (every API call the run made, from the emulator's counts,
#      divided by the files) and the bound that they set with 8 files at a time:
#      8 / (calls per file x latency) files per second. Each run goes to a directory of its own
#      with content of its own, so that no file completes from a checksum the emulator holds.
#   2. The same --transfers 8 upload again with --skip-unchanged, over the unchanged tree: its
#      time, its list calls against the remote directories, and no precreate or superfile2 call
#      (a file that is read would be offered to precreate).
#   3. `download -r --transfers 8` of that remote tree into a fresh local directory, against the
#      peer: `rclone copy` of the same tree served by nginx (autoindex) behind
#      bench/delay_proxy.py at the same latency. Then `download -r --skip-unchanged` again into
#      the same directory, which should move nothing.
#   4. 1 GiB in 8 files of 128 MiB, the links capped per download connection (the service's
#      ordinary members get about that), `download -r` one file at a time and --transfers 8.
#   5. Peak resident memory of netdrift in each of those (GNU time's %M).
#
#   BUILD_DIR=build bench/tree.sh [SEQ_FILES] [LATENCY_MS] [RATE_MIB]   (defaults: 1000 30 20)
#
# The one-at-a-time upload is of SEQ_FILES files (100 to a directory, as in the big tree): at
# four calls per file and 30 ms each it runs about 8 files/s, so the whole 2,000 would take
# four minutes alone; its rate does not depend on the tree's size. Pass 2000 for the full tree.
#
# Goals: --transfers 8 upload >= 60 files/s, >= 8x the one-at-a-time rate, and within 1.5x of
# its bound; the re-run < 3 s, no directory listed twice, no precreate or superfile2; download
# >= 60 files/s and rclone time / netdrift time >= 1.0; the re-run of the download moves nothing
# (no download link or byte request); 1 GiB: one at a time / --transfers 8 >= 6. Exits 1 when a
# goal is missed or a step fails, 2 when a tool is missing. About four minutes at the defaults.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
seq_files=${1:-1000}
latency_ms=${2:-30}
rate_mib=${3:-20}
tree_files=2000
per_dir=100
big_files=8
big_mib=128
transfers=8
for tool in nginx rclone curl python3 timeout bc diff cmp; do
  command -v $tool > /dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time (GNU time) is not installed" >&2; exit 2; }

# The peer's copy lives in a world-readable directory of its own (nginx's workers run as another
# user, and $work is private); a step still running when the script stops is stopped first
# (timeout leads a process group of its own, the step's command in it).
static=$(mktemp -d "${BENCH_TMP:-/tmp}/netdrift-bench-static-XXXXXX")
chmod 755 "$static"
on_exit() {
  bench_stop_step
  bench_cleanup
  rm -rf "$static"
}
trap on_exit EXIT
# A signal ends the script through its EXIT trap, at once also while a step runs (bench_timed).
trap 'exit 143' TERM
trap 'exit 130' INT

# Local trees of new content: N files of 1-4 KiB, PER files to a directory.
make_tree() { # DIR N PER
  python3 - "$@" << 'EOF'
import os, random, sys
root, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, "d%02d" % (i // per))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 4095)))
EOF
}
echo "writing the trees and ${big_files} x ${big_mib} MiB..." >&2
mkdir -p "$work/seed/big" "$work/home/tmp"
make_tree "$work/seq" "$seq_files" "$per_dir"
make_tree "$work/tree" "$tree_files" "$per_dir"
for i in $(seq 0 $((big_files - 1))); do head -c "$((big_mib << 20))" /dev/urandom > "$work/seed/big/b$i.bin"; done
bench_start_emulator "$work/seed" --latency "$latency_ms"
export TMPDIR=$work/home/tmp XDG_CACHE_HOME=$work/home/cache
nd=("$netdrift" --config "$config")

# The emulator's counts: cleared before each measurement, read after it (the control interface
# itself is not a call of the client's).
reset_counts() { curl -sf -X DELETE "$base/_emulator/log" > /dev/null; }
save_counts() { curl -sf "$base/_emulator/counts" > "$work/counts.json"; curl -sf "$base/_emulator/log" > "$work/log.jsonl"; }
count() { python3 -c "import json,sys; print(json.load(open(sys.argv[1])).get('$1', 0))" "$work/counts.json"; }
calls() { python3 -c "import json,sys; c=json.load(open(sys.argv[1])); print(sum(v for k, v in c.items() if k != 'control'))" "$work/counts.json"; }
breakdown() {
  python3 -c "import json,sys; c=json.load(open(sys.argv[1])); print(', '.join('%s %d' % kv for kv in sorted(c.items(), key=lambda kv: -kv[1]) if kv[0] != 'control'))" "$work/counts.json"
}
# Directories (and pages) that the last measurement listed more than once, from the request log.
relisted() {
  python3 - "$work/log.jsonl" << 'EOF'
import collections, json, sys, urllib.parse
seen = collections.Counter()
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("endpoint") == "list":
        q = dict(urllib.parse.parse_qsl(e["query"]))
        seen[(q.get("dir"), q.get("start", "0"))] += 1
again = [(d, s, n) for (d, s), n in sorted(seen.items()) if n > 1]
print("; ".join("%s%s %dx" % (d, "" if s == "0" else " @%s" % s, n) for d, s, n in again))
EOF
}

# Every step is bounded (bench_timed); a netdrift step runs under GNU time, whose peak resident
# memory goes to $work/rss.
limit=120
nd_timed() { # VAR OUT NETDRIFT_ARGS...
  local var=$1 out=$2
  shift 2
  : > "$work/rss"
  bench_timed "$var" "$out" /usr/bin/time -f %M -o "$work/rss" "${nd[@]}" "$@"
}
rss_mib() { [[ -s $work/rss ]] && printf '%.1f MiB' "$(echo "scale=2; $(tail -n1 "$work/rss") / 1024" | bc)" || echo "? MiB"; }

line() { printf '%-50s %9s  %-50s %s\n' "$@"; }
secs() { printf '%.3f s' "$1"; }
fmt() { printf '%.2f' "$(echo "scale=4; $1" | bc)"; }
check_same() { # LOCAL COPY WHAT
  diff -rq "$1" "$2" > "$work/diff.out" 2>&1 || echo "$3: the copy differs from the tree ($(head -n1 "$work/diff.out"))" >> "$work/late"
}
dirs_of() { find "$1" -type d | wc -l; }

echo "latency ${latency_ms} ms before the first byte of every answer; calls are the emulator's counts"

# 1. Uploads of new trees, one at a time and 8 at a time.
seq_dirs=$(dirs_of "$work/seq")
tree_dirs=$(dirs_of "$work/tree")
limit=$((seq_files * latency_ms * 8 / 1000 + 60))  # twice four calls a file
reset_counts
nd_timed t_seq "$work/up_seq.err" upload "$work/seq" /seq
save_counts
rss_seq=$(rss_mib)
c_seq=$(calls)
b_seq=$(breakdown)
[[ $(count superfile2) -eq $seq_files ]] || echo "upload one at a time: $(count superfile2) parts sent for $seq_files files" >> "$work/late"
limit=120
reset_counts
nd_timed t_par "$work/up_par.err" upload --transfers "$transfers" "$work/tree" /tree
save_counts
rss_par=$(rss_mib)
c_par=$(calls)
b_par=$(breakdown)
[[ $(count superfile2) -eq $tree_files ]] || echo "upload --transfers $transfers: $(count superfile2) parts sent for $tree_files files" >> "$work/late"
rate_seq=$(fmt "$seq_files / $t_seq")
rate_par=$(fmt "$tree_files / $t_par")
cpf_seq=$(fmt "$c_seq / $seq_files")
cpf_par=$(fmt "$c_par / $tree_files")
bound=$(fmt "$transfers / ($cpf_par * $latency_ms / 1000)")
r_up=$(fmt "$rate_par / $rate_seq")
r_bound=$(fmt "$bound / $rate_par")
line "upload, $seq_files files ($seq_dirs dirs), one at a time" "$(secs "$t_seq")" \
  "$rate_seq files/s, $cpf_seq calls/file, RSS $rss_seq" "(reference)"
line "upload --transfers $transfers, $tree_files files ($tree_dirs dirs)" "$(secs "$t_par")" \
  "$rate_par files/s, $cpf_par calls/file, RSS $rss_par" "(goal >= 60 files/s) $(bench_goal "$rate_par >= 60")"
line "  --transfers $transfers / one at a time" "" "${r_up}x" "(goal >= 8) $(bench_goal "$r_up >= 8")"
line "  bound $transfers / ($cpf_par calls x $latency_ms ms)" "" "$bound files/s, bound/measured $r_bound" \
  "(goal <= 1.5) $(bench_goal "$r_bound <= 1.5")"
echo "  calls one at a time: $b_seq"
echo "  calls --transfers $transfers: $b_par"

# 2. The same upload again over the unchanged tree: listings only.
reset_counts
nd_timed t_skip "$work/up_skip.err" upload --skip-unchanged --transfers "$transfers" "$work/tree" /tree
save_counts
again=$(relisted)
c_list=$(count list)
c_pre=$(count precreate)
c_sf=$(count superfile2)
line "upload --skip-unchanged --transfers $transfers again" "$(secs "$t_skip")" \
  "$c_list list for $tree_dirs dirs, $c_pre precreate, $c_sf superfile2" \
  "(goal < 3 s, 0, 0) $(bench_goal "$t_skip < 3 && $c_pre == 0 && $c_sf == 0")"
line "  directories listed more than once" "" "${again:-none}, RSS $(rss_mib)" \
  "(goal none) $(bench_goal "${#again} == 0")"
echo "  calls: $(breakdown)"

# 3. Downloads of the remote tree, and the peer's copy of the same tree.
reset_counts
nd_timed t_dl "$work/dl.err" download -r --transfers "$transfers" /tree "$work/dl"
save_counts
rss_dl=$(rss_mib)
b_dl=$(breakdown)
cpf_dl=$(fmt "$(calls) / $tree_files")
check_same "$work/tree" "$work/dl" "download -r"
rate_dl=$(fmt "$tree_files / $t_dl")

cp -r "$work/tree" "$static/tree"
chmod -R a+rX "$static"
bench_start_static_nginx "$static"
bench_start_delay_proxy proxy "$nginx_port" "$latency_ms"
# rclone's defaults (--checkers 8; the http remote sizes each file with a HEAD request) but
# --transfers 8 (its default is 4), as many files at a time as netdrift is given; an empty
# configuration file of its own, so that it reads nothing of the user's.
: > "$work/rclone.conf"
n=$(wc -l < "$work/nginx/access.log")
bench_timed t_rc "$work/rclone.err" rclone copy --config "$work/rclone.conf" --transfers "$transfers" \
  ":http,url='http://127.0.0.1:$proxy_port/tree/':" "$work/rc"
rc_requests=$(tail -n "+$((n + 1))" "$work/nginx/access.log" | awk '{print $6}' | tr -d '"' | sort | uniq -c | sort -rn |
  awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')
check_same "$work/tree" "$work/rc" "rclone copy"
r_rc=$(fmt "$t_rc / $t_dl")
line "download -r --transfers $transfers, $tree_files files" "$(secs "$t_dl")" \
  "$rate_dl files/s, $cpf_dl calls/file, RSS $rss_dl" "(goal >= 60 files/s) $(bench_goal "$rate_dl >= 60")"
line "rclone copy --transfers $transfers of :http: (peer)" "$(secs "$t_rc")" \
  "$(fmt "$tree_files / $t_rc") files/s ($rc_requests)" "rclone/netdrift $r_rc (goal >= 1.0) $(bench_goal "$r_rc >= 1.0")"
echo "  calls: $b_dl"

reset_counts
nd_timed t_dl2 "$work/dl2.err" download -r --skip-unchanged --transfers "$transfers" /tree "$work/dl"
save_counts
moved=$(($(count download) + $(count bytes)))
line "download -r --skip-unchanged --transfers $transfers again" "$(secs "$t_dl2")" \
  "$(calls) calls ($(breakdown)), RSS $(rss_mib)" "(goal 0 download/bytes) $(bench_goal "$moved == 0")"

# 4. Large files over capped links: each connection gets the rate, so 8 files at a time should
# take about an eighth of the time of one at a time.
curl -sf -X POST "$base/_emulator/link" -d "{\"rate_limit\":$((rate_mib << 20))}" > /dev/null
limit=$((big_files * big_mib / rate_mib * 2 + 30))
reset_counts
nd_timed t_big1 "$work/big1.err" download -r /big "$work/big1"
rss_big1=$(rss_mib)
limit=60
nd_timed t_big8 "$work/big8.err" download -r --transfers "$transfers" /big "$work/big8"
rss_big8=$(rss_mib)
check_same "$work/seed/big" "$work/big1" "download -r /big"
check_same "$work/seed/big" "$work/big8" "download -r --transfers $transfers /big"
r_big=$(fmt "$t_big1 / $t_big8")
mibps() { printf '%.1f MiB/s' "$(echo "scale=2; $big_files * $big_mib / $1" | bc)"; }
echo "links capped at ${rate_mib} MiB/s per download connection"
line "download -r, $big_files x $big_mib MiB, one at a time" "$(secs "$t_big1")" "$(mibps "$t_big1"), RSS $rss_big1" "(reference)"
line "download -r --transfers $transfers, $big_files x $big_mib MiB" "$(secs "$t_big8")" \
  "$(mibps "$t_big8"), RSS $rss_big8" "one at a time/--transfers $transfers $r_big (goal >= 6) $(bench_goal "$r_big >= 6")"

if [[ -s $work/late ]]; then
  echo "steps that failed or did not end within their limit:"
  sed 's/^/  /' "$work/late"
fi
[[ -s $work/missed || -s $work/late ]] && exit 1
exit 0
