#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking netdrift needs.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config g++ clang
  # The naming rule in .clang-tidy is checked with them (16 when present), the layout in
  # .clang-format with clang-format.
  clang-tidy clang-tidy-16 clang-format
  libcurl4-openssl-dev libboost-dev libboost-system-dev nlohmann-json3-dev libcli11-dev
  libfmt-dev libexpected-dev libssl-dev libfuse3-dev fuse3 libgtest-dev libgmock-dev
  curl python3 hyperfine libclang-rt-14-dev zsh fish time bc wrk wget
  # A real browser for the end-to-end test of the authorization callback, run headless.
  chromium
  # The mount's tests and benchmarks: tools used on it, and the peers it is measured against.
  rsync fio rclone nginx
  # The parallel download is measured against it.
  aria2
  # serve's real clients: WebDAV mounts and browsers, a video player's probe, bcrypt password
  # files as web servers make them, and certificates for its TLS tests.
  davfs2 cadaver ffmpeg apache2-utils openssl libcrypt-dev
  # The Debian packages: man pages written from the program's help, the package checker, and
  # what the installed man page and user unit are checked with.
  help2man lintian man-db systemd
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
