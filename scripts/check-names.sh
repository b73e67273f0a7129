#!/usr/bin/env bash
# Checks the naming rule in .clang-tidy over every source of a configured build tree (one built
# with clang, so that clang-tidy reads the same flags). Usage: scripts/check-names.sh BUILD_DIR
# clang-tidy-16 is used when installed: 14 lets names pass that are used only inside standard
# templates. Fixing: add -fix to the run-clang-tidy line and read the changes before committing them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: check-names.sh BUILD_DIR}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
tidy=(run-clang-tidy)
if command -v run-clang-tidy-16 >/dev/null && command -v clang-tidy-16 >/dev/null; then
  tidy=(run-clang-tidy-16 -clang-tidy-binary "$(command -v clang-tidy-16)")
fi
if ! "${tidy[@]}" -p "$build" -j"${JOBS:-2}" -quiet "^$here/(src|emulator|tests|fuzz|bench)/" >"$log" 2>&1; then
  grep -E 'error:|warning:' "$log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u
  echo "the naming rule in .clang-tidy is broken by the names above" >&2
  exit 1
fi
echo "naming rule: clean"
