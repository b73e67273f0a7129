#!/usr/bin/env bash
# The demo: installs the dependencies, builds netdrift, starts the service emulator with a few
# seeded files, sets netdrift up against it with `config` and the browser flow of `auth`
# (approved automatically), then shows each command at work. Leaves nothing running.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" "$here/build"
netdrift=$here/build/src/cli/netdrift
emulator=$here/build/emulator/netdrift-emulator

demo=$(mktemp -d /tmp/netdrift-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$demo"
}
trap cleanup EXIT

# A private home for the demo's configuration, cache and temporary files.
export HOME=$demo/home XDG_CONFIG_HOME=$demo/home/.config XDG_CACHE_HOME=$demo/home/.cache TMPDIR=$demo/home/tmp
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR"

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
run() { step "netdrift $*"; "$netdrift" "$@"; }

# Some files for the remote tree.
mkdir -p "$demo/seed/docs" "$demo/seed/photos" "$demo/seed/empty"
echo "你好，netdrift！" > "$demo/seed/docs/hello.txt"
seq 1 20000 > "$demo/seed/docs/numbers.txt"
head -c 300000 /dev/urandom > "$demo/seed/photos/cat.jpg"

"$emulator" --seed "$demo/seed" --auto-approve > "$demo/emulator.out" 2> "$demo/emulator.err" &
pids+=($!)
for _ in $(seq 100); do [[ -s $demo/emulator.out ]] && break; sleep 0.1; done
base=$(head -n1 "$demo/emulator.out")
[[ $base == http://* ]] || { echo "the emulator did not start" >&2; cat "$demo/emulator.err" >&2; exit 1; }
echo "service emulator at $base"

run config --client-id demo-app --client-secret demo-secret \
  --api-base "$base" --oauth-base "$base" --upload-base "$base"

# The browser flow: netdrift prints the authorization address and waits for the callback; a
# browser (here curl) opens it, the emulator approves and redirects to the callback.
step "netdrift auth --no-open   (and a browser opening the printed address)"
"$netdrift" auth --no-open > "$demo/auth.out" 2>&1 &
auth_pid=$!
pids+=($auth_pid)
for _ in $(seq 100); do [[ $(wc -l < "$demo/auth.out") -ge 2 ]] && break; sleep 0.1; done
address=$(sed -n 2p "$demo/auth.out")
curl -sSL -o "$demo/callback.html" "$address"
wait "$auth_pid"
cat "$demo/auth.out" | sed 's/\(code\|state\|client_id\)=[^&]*/\1=…/g'
echo "(the browser was shown: $(grep -o '<title>[^<]*' "$demo/callback.html" | sed 's/<title>//'))"
ls -l "$XDG_CONFIG_HOME/netdrift/config.json" | awk '{print $1, $NF}'

run quota
run ls /
run ls /docs
run ls --json /photos
run stat /docs/hello.txt
run cat /docs/hello.txt
run download /photos/cat.jpg "$demo/downloads/cat.jpg"
cmp "$demo/downloads/cat.jpg" "$demo/seed/photos/cat.jpg" && echo "downloaded file matches the original byte for byte"
run mkdir /inbox
run cp /docs/hello.txt /docs/hello-copy.txt
run mv /docs/hello-copy.txt /photos/renamed.txt
run ls /photos
run rm /photos/renamed.txt
run rm / || true
run rm -r / || true

# Upload a small local tree, leaving out its build directory; the link and the empty file are
# skipped with their reasons, and every file reads back as it was.
mkdir -p "$demo/project/src/lib" "$demo/project/build"
echo 'int main() { return 0; }' > "$demo/project/src/main.c"
seq 1 50000 > "$demo/project/src/lib/table.txt"
head -c 5000000 /dev/urandom > "$demo/project/data.bin"
echo "object code" > "$demo/project/build/main.o"
: > "$demo/project/empty.txt"
ln -s src/main.c "$demo/project/link.c"
run upload --exclude build "$demo/project" /project
run ls /project
run ls /project/src
cmp <("$netdrift" cat /project/data.bin) "$demo/project/data.bin" && echo "uploaded file reads back byte for byte"
run quota

# The read-only HTTP server: a listing, a byte range, a refused method, and Ctrl-C.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
step "netdrift serve --addr 127.0.0.1:$port &"
"$netdrift" serve --addr "127.0.0.1:$port" &
serve_pid=$!
pids+=($serve_pid)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
step "curl -i http://127.0.0.1:$port/"
curl -s -i "http://127.0.0.1:$port/"
echo
step "curl -i -r 0-15 http://127.0.0.1:$port/docs/numbers.txt"
curl -s -i -r 0-15 "http://127.0.0.1:$port/docs/numbers.txt"
echo
step "curl -i -X PROPFIND http://127.0.0.1:$port/"
curl -s -i -X PROPFIND "http://127.0.0.1:$port/"
step "kill -INT $serve_pid   (Ctrl-C)"
kill -INT "$serve_pid"
wait "$serve_pid" && echo "serve stopped with exit status 0"

# The mount: the remote tree as a local directory; a file written into it is uploaded when it
# is closed, and Ctrl-C unmounts.
if [[ -e /dev/fuse ]]; then
  step "netdrift mount $demo/mnt &"
  "$netdrift" mount "$demo/mnt" &
  mount_pid=$!
  pids+=($mount_pid)
  for _ in $(seq 100); do grep -q " $demo/mnt .* - fuse.netdrift " /proc/self/mountinfo && break; sleep 0.1; done
  step "ls -l $demo/mnt/docs"
  ls -l "$demo/mnt/docs"
  step "head -3 $demo/mnt/docs/numbers.txt"
  head -3 "$demo/mnt/docs/numbers.txt"
  step "echo '写入挂载点的一行' > $demo/mnt/inbox/note.txt"
  echo '写入挂载点的一行' > "$demo/mnt/inbox/note.txt"
  run cat /inbox/note.txt
  step "kill -INT $mount_pid   (Ctrl-C)"
  kill -INT "$mount_pid"
  wait "$mount_pid" && echo "mount ended with exit status 0; still mounted: $(grep -c " $demo/mnt .* - fuse" /proc/self/mountinfo || true)"
else
  echo "(no /dev/fuse here: the mount is left out of the demo)"
fi

step "stopping the emulator"
