#!/usr/bin/env bash
# Try netdrift without an account: builds only the program and the service emulator, starts the
# emulator on a free loopback port with a few files, sets netdrift up against it in a throwaway
# directory and runs every command once. Whatever it made goes when it ends, by Ctrl-C too.
#
# Usage: scripts/try.sh [--no-build] [--shell] [BUILD_DIR]
#   --no-build  use the programs already built in BUILD_DIR (default: build/)
#   --shell     then open a shell set up the same way, to go on by hand (mount, serve, ...);
#               leaving it stops the emulator and removes everything
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
do_build=1
shell=0
for arg in "$@"; do
  case $arg in
    --no-build) do_build=0 ;;
    --shell) shell=1 ;;
    -h | --help)
      sed -n '2,9s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    -*)
      echo "try.sh: unknown option $arg" >&2
      exit 2
      ;;
    *) build=$(realpath -m "$arg") ;;
  esac
done
# The emulator is on loopback; a proxy would only get in the way.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

if [[ $do_build == 1 ]]; then
  echo "building netdrift and its service emulator into $build ..."
  TARGETS="netdrift netdrift-emulator" JOBS=${JOBS:-$(nproc)} bash "$here/scripts/build.sh" "$build"
fi
netdrift=$build/src/cli/netdrift
emulator=$build/emulator/netdrift-emulator
for program in "$netdrift" "$emulator"; do
  [[ -x $program ]] || {
    echo "try.sh: $program is not built (run it without --no-build)" >&2
    exit 1
  }
done

try=$(mktemp -d "${TMPDIR:-/tmp}/netdrift-try-XXXXXX")
pids=()
mounted=
cleanup() {
  trap - EXIT INT TERM
  [[ -n $mounted ]] && fusermount3 -u -z "$mounted" 2> /dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$try"
}
trap cleanup EXIT
trap 'echo; echo "interrupted: stopping the emulator and removing $try"; exit 130' INT TERM

# A home of its own: the configuration, cache and temporary files all stay inside it.
export HOME=$try/home XDG_CONFIG_HOME=$try/home/.config XDG_CACHE_HOME=$try/home/.cache TMPDIR=$try/home/tmp
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR"

bold=
plain=
if [[ -t 1 ]]; then
  bold=$'\033[1m'
  plain=$'\033[0m'
fi
step() { printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"; }
run() {
  step "netdrift $*"
  "$netdrift" "$@"
}

# The remote tree the emulator starts with.
mkdir -p "$try/seed/docs" "$try/seed/photos" "$try/seed/照片"
echo "你好，netdrift！" > "$try/seed/docs/hello.txt"
seq 1 2000 > "$try/seed/docs/numbers.txt"
head -c 200000 /dev/urandom > "$try/seed/photos/cat.jpg"
echo "一张照片" > "$try/seed/照片/海边 2024.txt"

"$emulator" --addr 127.0.0.1:0 --seed "$try/seed" --auto-approve > "$try/emulator.out" 2> "$try/emulator.err" &
pids+=($!)
for _ in $(seq 100); do
  [[ -s $try/emulator.out ]] && break
  sleep 0.1
done
base=$(head -n1 "$try/emulator.out")
[[ $base == http://* ]] || {
  echo "try.sh: the emulator did not start" >&2
  cat "$try/emulator.err" >&2
  exit 1
}
echo "service emulator at $base (its files live only as long as it runs)"

# The application that the emulator knows by default (its --client-id and --client-secret).
run config --client-id demo-app --client-secret demo-secret \
  --api-base "$base" --oauth-base "$base" --upload-base "$base"

# The flow without a callback port: netdrift prints the address to open and waits for the code
# that the page shows. Here curl plays the browser, the emulator approves at once, and the
# code is pasted through a pipe.
step "netdrift auth --oob --no-open   (curl opens the address it prints; its code is pasted)"
mkfifo "$try/paste"
"$netdrift" auth --oob --no-open < "$try/paste" > "$try/auth.out" 2>&1 &
auth_pid=$!
pids+=("$auth_pid")
exec 4> "$try/paste"
for _ in $(seq 100); do
  [[ $(wc -l < "$try/auth.out") -ge 2 ]] && break
  sleep 0.1
done
address=$(sed -n 2p "$try/auth.out")
[[ $address == http* ]] || {
  cat "$try/auth.out" >&2
  echo "try.sh: auth printed no address to open" >&2
  exit 1
}
code=$(curl -sS -L "$address" | sed -n 's/.*<code id=code>\([^<]*\)<.*/\1/p')
echo "$code" >&4
exec 4>&-
wait "$auth_pid"
sed 's/\(code\|state\|client_id\)=[^&]*/\1=…/g' "$try/auth.out"

run quota
run ls /
run ls /docs
run stat /docs/hello.txt
run cat /docs/hello.txt
run mkdir /inbox
printf 'a local file\n' > "$try/note.txt"
run upload "$try/note.txt" /inbox/note.txt
run download /photos/cat.jpg "$try/cat.jpg"
cmp -s "$try/cat.jpg" "$try/seed/photos/cat.jpg" && echo "(the downloaded file is the seeded one, byte for byte)"
run cp /docs/hello.txt /inbox/hello-copy.txt
run mv /inbox/hello-copy.txt /inbox/hello-moved.txt
run ls /inbox
run rm /inbox/hello-moved.txt
run ls "/照片"
run quota

# serve: the same tree over HTTP, for a moment, on a port that it picks.
step "netdrift serve --addr 127.0.0.1:0 &   (then curl, then Ctrl-C)"
"$netdrift" serve --addr 127.0.0.1:0 > "$try/serve.out" 2>&1 &
serve_pid=$!
pids+=("$serve_pid")
served=
for _ in $(seq 100); do
  served=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$try/serve.out" | sed -n 2p || true)
  [[ -n $served ]] && break
  kill -0 "$serve_pid" 2> /dev/null || break
  sleep 0.1
done
cat "$try/serve.out"
if [[ -n $served ]]; then
  step "curl $served/docs/hello.txt"
  curl -sS "$served/docs/hello.txt"
fi
kill -INT "$serve_pid"
wait "$serve_pid" || true

# mount: where FUSE is there, the tree as a directory.
if [[ -e /dev/fuse ]] && command -v fusermount3 > /dev/null; then
  mkdir -p "$try/mnt"
  step "netdrift mount $try/mnt &   (then ls, then Ctrl-C)"
  "$netdrift" mount "$try/mnt" > "$try/mount.out" 2>&1 &
  mount_pid=$!
  pids+=("$mount_pid")
  mounted=$try/mnt
  for _ in $(seq 100); do
    grep -q " $try/mnt .* fuse.netdrift " /proc/self/mountinfo && break
    kill -0 "$mount_pid" 2> /dev/null || break
    sleep 0.1
  done
  ls -l "$try/mnt/docs" || true
  kill -INT "$mount_pid" 2> /dev/null || true
  wait "$mount_pid" || cat "$try/mount.out"
  mounted=
else
  echo
  echo "(no FUSE here: \`netdrift mount DIR\` is left out)"
fi

if [[ $shell == 1 ]]; then
  echo
  echo "A shell with netdrift set up against the emulator; \`exit\` ends it and removes everything."
  echo "Try: netdrift ls /   netdrift serve   mkdir ~/cloud && netdrift mount ~/cloud   netdrift help"
  mkdir -p "$try/bin"
  ln -s "$netdrift" "$try/bin/netdrift"
  # The shell is in front: Ctrl-C belongs to what runs in it. (A trap, not an ignored signal,
  # which the shell and its commands would inherit.)
  trap : INT
  PATH=$try/bin:$PATH bash --rcfile <(printf '%s\n' "[[ -f /etc/bash.bashrc ]] && . /etc/bash.bashrc" \
    "source <(netdrift completion bash)" "PS1='(netdrift try) \\w\\$ '") -i || true
else
  echo
  again="scripts/try.sh --no-build --shell"
  [[ $build == "$here/build" ]] || again+=" $build"
  echo "Done. \`$again\` opens a shell set up like this, for mount, serve"
  echo "and the rest by hand."
fi
step "stopping the emulator and removing $try"
