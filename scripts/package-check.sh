#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh) and uses them as a user would: lintian finds
# no error; apt installs them; the program, its man page and its completions work from where
# they were put; the systemd user unit mounts the directory its instance names against the
# installed service emulator, unmounts it on stop, and waits for a file still open for writing
# instead of losing it; purging leaves none of the packages' files behind. Cleans up on every
# way out. Needs root, since it installs packages.
# Usage: scripts/package-check.sh [BUILD_DIR]   (default build/, built if needed)
set -euo pipefail
shopt -s extglob
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export DEBIAN_FRONTEND=noninteractive
started=$SECONDS
packages=(netdrift netdrift-emulator)

fail() {
  echo "package-check: $*" >&2
  exit 1
}
[[ $(id -u) -eq 0 ]] || fail "run it as root: it installs and purges packages"
for p in "${packages[@]}"; do
  # An installed package is somebody's, as this check purges what it installs; on CI's machine
  # it can only be left by a run that was killed.
  if dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q 'ok installed'; then
    [[ ${CI:-} == true ]] || fail "$p is installed already; purge it first"
    echo "purging $p, left installed by an earlier run"
    apt-get purge -y -q "$p" > /dev/null
  fi
done

tmp=$(mktemp -d /tmp/netdrift-package-check.XXXXXX)
# From the mount table: a mount whose process was killed answers no stat, but is there.
mounted() { findmnt --mountpoint "$mnt" > /dev/null 2>&1; }
installed=no
pids=()
mnt=
main_pid=
cleanup() {
  local status=$?
  set +e
  [[ $(type -t forget_unit) == function ]] && forget_unit
  if [[ -n $main_pid ]] && kill -0 "$main_pid" 2> /dev/null; then
    kill -KILL "$main_pid"
    wait "$main_pid" 2> /dev/null
  fi
  if [[ -n $mnt ]] && mounted; then umount -l "$mnt"; fi
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null; done
  if [[ $installed == yes ]]; then
    apt-get purge -y -q "${packages[@]}" > "$tmp/purge-on-exit.log" 2>&1 || cat "$tmp/purge-on-exit.log" >&2
  fi
  rm -rf --one-file-system "$tmp"
  exit "$status"
}
trap cleanup EXIT

echo "== packages from $build"
bash "$here/scripts/package.sh" "$build" > "$tmp/debs" || fail "scripts/package.sh failed"
mapfile -t debs < "$tmp/debs"
[[ ${#debs[@]} -eq 2 ]] || fail "expected the two packages from package.sh, got: ${debs[*]:-none}"
for deb in "${debs[@]}"; do echo "$deb"; done

echo "== lintian"
status=0
lintian --fail-on error --display-info "${debs[@]}" > "$tmp/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges' "$tmp/lintian.txt" || true
[[ $status -eq 0 ]] || fail "lintian reports errors (status $status)"

echo "== install"
installed=yes
apt-get install -y -q "${debs[@]}" > "$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "apt-get install failed"; }
for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u > "$tmp/files"

[[ $(command -v netdrift) == /usr/bin/netdrift ]] || fail "netdrift is not /usr/bin/netdrift: $(command -v netdrift)"
[[ $(command -v netdrift-emulator) == /usr/bin/netdrift-emulator ]] || fail "netdrift-emulator is not installed in /usr/bin"
version=$(dpkg-query -W -f='${Version}' netdrift)
netdrift --version
[[ $(netdrift --version) == "netdrift version v${version%-*}" ]] || fail "netdrift --version does not name the package's version $version"

man -w netdrift
man -w netdrift-emulator > /dev/null
# The page renders without a complaint, keeps the UTF-8 help texts and has a section for every
# command the program lists.
LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings netdrift > "$tmp/man.txt" 2> "$tmp/man.err"
[[ ! -s $tmp/man.err ]] || { cat "$tmp/man.err" >&2; fail "man netdrift complains"; }
mount_line=$(netdrift mount --help | head -n1)
grep -qF "$mount_line" "$tmp/man.txt" || fail "man netdrift lacks the mount command's description \"$mount_line\""
while read -r cmd _; do
  grep -q "^   netdrift $cmd\$" "$tmp/man.txt" || fail "man netdrift has no section for the command $cmd"
done < <(netdrift --help | sed -n '/^Available Commands:/,/^$/{/^  /p}')

bash -c 'source /usr/share/bash-completion/completions/netdrift && complete -p netdrift' > /dev/null ||
  fail "the bash completion does not load"
zsh -n /usr/share/zsh/vendor-completions/_netdrift || fail "the zsh completion does not parse"
fish --no-execute /usr/share/fish/vendor_completions.d/netdrift.fish || fail "the fish completion does not parse"
echo "man page and completions work"

echo "== the user unit, against the emulator"
unit=/usr/lib/systemd/user/netdrift-mount@.service
[[ -f $unit ]] || fail "$unit is missing"
systemd-analyze --user unit-paths | grep -qx "$(dirname "$unit")" || fail "systemd does not look for user units in $(dirname "$unit")"
# A mount point whose name needs systemd's escaping: a space and a non-ASCII name.
mnt="$tmp/网盘 mount"
instance=$(systemd-escape --path "$mnt")
[[ $(systemd-escape --unescape --path "$instance") == "$mnt" ]] || fail "systemd-escape does not read back $mnt"
name="netdrift-mount@$instance.service"
# systemd's own reading of the unit: syntax, the program named by ExecStart, the man page
# named by Documentation=.
systemd-analyze verify "$(dirname "$unit")/$name" || fail "systemd-analyze verify rejects $name"

# A private home for the configuration, the cache and the staged writes, as the user manager
# hands the unit the user's own.
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_CACHE_HOME=$tmp/home/.cache TMPDIR=$tmp/home/tmp
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$tmp/seed/docs"
printf '你好，netdrift！\n' > "$tmp/seed/docs/hello.txt"
client_secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
netdrift-emulator --seed "$tmp/seed" --auto-approve --client-id package-check --client-secret "$client_secret" \
  > "$tmp/emulator.out" 2> "$tmp/emulator.err" &
pids+=("$!")
for _ in $(seq 100); do [[ -s $tmp/emulator.out ]] && break; sleep 0.1; done
base=$(head -n1 "$tmp/emulator.out")
[[ $base == http://127.0.0.1:* ]] || fail "the emulator did not start"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
netdrift config --client-id package-check --client-secret "$client_secret" --redirect-uri "http://127.0.0.1:$port/callback" \
  --api-base "$base" --oauth-base "$base" --upload-base "$base" > "$tmp/config.out" 2>&1 ||
  { cat "$tmp/config.out" >&2; fail "netdrift config failed"; }
# The browser flow, approved by the emulator: curl opens the address that auth prints.
netdrift auth --no-open > "$tmp/auth.out" 2>&1 &
auth_pid=$!
pids+=("$auth_pid")
for _ in $(seq 100); do [[ $(wc -l < "$tmp/auth.out") -ge 2 ]] && break; sleep 0.1; done
curl -sSL -o /dev/null "$(sed -n 2p "$tmp/auth.out")" || fail "the authorization address did not answer"
wait "$auth_pid" || fail "netdrift auth failed"
echo "netdrift set up against the emulator at $base"

# A setting of the unit, or its default.
setting() { sed -n "s/^$1=//p" "$unit" | tail -n1 | grep . || echo "$2"; }
# The command lines of an Exec setting as systemd runs them for this instance, one a line with
# the words apart by \x1f: split at blanks (the unit quotes nothing), then the specifiers
# resolved in each word.
exec_lines() {
  local line word words out sep=$'\x1f'
  while read -r line; do
    out=
    read -r -a words <<< "$line"
    for word in "${words[@]}"; do
      # systemd splits an unquoted $VAR into words, none when it is unset: the check's
      # environment holds no mount flags, as the unit's environment files do not exist here.
      if [[ $word == '$NETDRIFT_MOUNT_FLAGS' ]]; then
        for word in ${NETDRIFT_MOUNT_FLAGS:-}; do out+=${out:+$sep}$word; done
        continue
      fi
      word=${word//%%/$'\x01'}
      word=${word//%f/$mnt}
      word=${word//%I/${mnt#/}}
      word=${word//%i/$instance}
      word=${word//%n/$name}
      [[ $word != *%* ]] || fail "$1 uses a specifier this check does not resolve: $word"
      out+=${out:+$sep}${word//$'\x01'/%}
    done
    printf '%s\n' "$out"
  done < <(sed -n "s/^$1=//p" "$unit")
}
# Runs every line of the setting, as systemd does at a stop: a leading "-" ignores a failure.
run_exec() {
  local line cmd ignore
  while IFS= read -r line; do
    IFS=$'\x1f' read -r -a cmd <<< "$line"
    ignore=no
    [[ ${cmd[0]} == -* ]] && ignore=yes
    cmd[0]=${cmd[0]##*([-@:+!])}
    MAINPID=$main_pid "${cmd[@]}" || [[ $ignore == yes ]] || fail "$1 failed: ${cmd[*]}"
  done < <(exec_lines "$1")
}
kill_mode=$(setting KillMode control-group)
kill_signal=$(setting KillSignal SIGTERM)
stop_timeout=$(systemd-analyze timespan "$(setting TimeoutStopSec 90s)" | sed -n 's/^ *μs: //p')
# A stop must leave time for the files still open to be closed and uploaded.
((stop_timeout >= 60000000 && stop_timeout != 18446744073709551615)) ||
  fail "TimeoutStopSec=$(setting TimeoutStopSec 90s) leaves no sensible time for a final upload"

[[ $(exec_lines ExecStart | wc -l) -eq 1 ]] || fail "$unit needs one ExecStart"
IFS=$'\x1f' read -r -a start <<< "$(exec_lines ExecStart)"
start[0]=${start[0]##*([-@:+!])}
# With a user manager (a login of root on a machine booted with systemd) the unit runs under it,
# given the private environment by a drop-in of this instance alone; without one (a container,
# as CI's) its command lines run here as systemd would run them.
manager=no
case $(systemctl --user is-system-running 2> /dev/null || true) in running | degraded) manager=yes ;; esac
dropin=
if [[ $manager == yes ]]; then
  dropin=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/systemd/user/$name.d
  mkdir -p "$dropin"
  cat > "$dropin/package-check.conf" << EOF
[Service]
Environment="HOME=$HOME" "XDG_CONFIG_HOME=$XDG_CONFIG_HOME" "XDG_CACHE_HOME=$XDG_CACHE_HOME" "TMPDIR=$TMPDIR"
StandardOutput=file:$tmp/mount.out
StandardError=file:$tmp/mount.err
EOF
  systemctl --user daemon-reload
fi
forget_unit() {
  [[ -n $dropin ]] || return 0
  systemctl --user stop "$name" 2> /dev/null || systemctl --user kill -s KILL "$name" 2> /dev/null
  systemctl --user reset-failed "$name" 2> /dev/null
  rm -rf "$dropin"
  systemctl --user daemon-reload
}
running() {
  if [[ $manager == yes ]]; then
    [[ $(systemctl --user is-active "$name" 2> /dev/null) == @(active|activating|deactivating) ]]
  else
    kill -0 "$main_pid" 2> /dev/null
  fi
}
# Starts the unit (here: its ExecStart, in a process group of its own for the unit's cgroup)
# and waits for the mount.
start_unit() {
  rm -f "$tmp/mount.out" "$tmp/mount.err"
  if [[ $manager == yes ]]; then
    systemctl --user start "$name" || fail "systemctl --user start $name failed"
    main_pid=$(systemctl --user show -p MainPID --value "$name")
  else
    setsid "${start[@]}" > "$tmp/mount.out" 2> "$tmp/mount.err" &
    main_pid=$!
  fi
  for _ in $(seq 200); do
    [[ $(findmnt -n -o FSTYPE --mountpoint "$mnt" 2> /dev/null) == fuse.netdrift ]] && return 0
    running || { cat "$tmp/mount.err" >&2; fail "the mount ended before mounting"; }
    sleep 0.1
  done
  fail "nothing was mounted at $mnt"
}
# The stop as systemd does it: ExecStop, then KillSignal to the main process or the whole
# group (KillMode), then ExecStopPost.
stop_unit() {
  if [[ $manager == yes ]]; then
    systemctl --user stop --no-block "$name"
    return
  fi
  run_exec ExecStop
  if running; then
    case $kill_mode in
      control-group) kill -s "${kill_signal#SIG}" -- "-$main_pid" ;;
      mixed | process) kill -s "${kill_signal#SIG}" "$main_pid" ;;
      none) ;;
      *) fail "KillMode=$kill_mode is not known here" ;;
    esac
  fi
}
# Waits for the unit to stop within its stop timeout (at most 30 s here: a stop that works
# takes a second or so) and checks how it ended and the unmount.
wait_stopped() {
  local limit=$((stop_timeout / 1000000 < 30 ? stop_timeout / 1000000 : 30)) ended=success status=0
  for _ in $(seq $((limit * 10))); do running || break; sleep 0.1; done
  running && { cat "$tmp/mount.err" >&2; fail "the mount did not end within ${limit}s of the stop"; }
  if [[ $manager == yes ]]; then
    ended=$(systemctl --user show -p Result --value "$name")
  else
    wait "$main_pid" || status=$?
    ((status == 0)) || ended="exit status $status"
    run_exec ExecStopPost
  fi
  main_pid=
  [[ $ended == success ]] || { cat "$tmp/mount.err" >&2; fail "the mount ended with $ended"; }
  ! mounted || fail "$mnt is still mounted after the stop"
}

if [[ $manager == yes ]]; then echo "start: systemctl --user start $name"; else echo "start: ${start[*]}"; fi
start_unit
[[ $(ls "$mnt/docs") == hello.txt ]] || fail "the mount does not list docs/hello.txt"
cmp -s "$mnt/docs/hello.txt" "$tmp/seed/docs/hello.txt" || fail "docs/hello.txt reads differently through the mount"
echo "listed and read docs/hello.txt through the mount at $mnt"
stop_unit
wait_stopped
echo "stopped: unmounted"

# A stop while a file is open for writing: the mount stays and says why, and once the file
# is closed it is uploaded, unmounted and the program ends.
start_unit
exec 3> "$mnt/docs/note.txt"
printf '停止时仍在写入的文件\n' >&3
stop_unit
for _ in $(seq 100); do grep -q '个文件仍在写入' "$tmp/mount.err" && break; sleep 0.1; done
grep '个文件仍在写入' "$tmp/mount.err" || { exec 3>&-; fail "the stop did not say that it waits for an open file"; }
{ running && mounted; } || { exec 3>&-; fail "the stop tore down the mount under an open file"; }
exec 3>&-
wait_stopped
[[ $(netdrift cat /docs/note.txt) == '停止时仍在写入的文件' ]] || fail "the file written during the stop was not saved"
echo "stopped with a file open for writing: waited for it, saved it, unmounted"

echo "== purge"
echo "installed by the packages (dpkg -L):"
sed 's/^/  /' "$tmp/files"
apt-get purge -y -q "${packages[@]}" > "$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log" >&2; fail "apt-get purge failed"; }
installed=no
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2> /dev/null || true)
  [[ -z $status || $status == *' not-installed' ]] || fail "$p is still known to dpkg: $status"
done
left=()
while read -r path; do
  [[ $path != /. ]] || continue
  [[ -e $path || -L $path ]] || continue
  # A directory that stays is another package's too.
  [[ -d $path && ! -L $path ]] && dpkg -S "$path" > /dev/null 2>&1 && continue
  left+=("$path")
done < "$tmp/files"
[[ ${#left[@]} -eq 0 ]] || fail "left after the purge: ${left[*]}"
echo "purged: none of the $(wc -l < "$tmp/files") paths the packages listed is left but directories other packages own"
echo "package check passed in $((SECONDS - started))s"
