#!/usr/bin/env bash
# Fails when clang-format (.clang-format) would change any tracked C++ source; lists those files.
# Fix with: git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
format=clang-format  # the one version a Debian 12 machine has, so that every run agrees
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if ! "$format" --dry-run --Werror "${sources[@]}" 2>/dev/null; then
  echo "layout differs from .clang-format in:" >&2
  for f in "${sources[@]}"; do
    "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || echo "  $f" >&2
  done
  exit 1
fi
echo "layout: clean"
