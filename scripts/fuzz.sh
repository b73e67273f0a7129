#!/usr/bin/env bash
# Runs every libFuzzer target of a build made with -DNETDRIFT_FUZZ=ON for a while, starting
# from its seed corpus in fuzz/corpus/. Inputs it finds go to a scratch folder (kept with
# KEEP_CORPUS=1), crashes to the scratch folder's crashes/. Exits non-zero on the first crash.
#   scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-10}
scratch=$(mktemp -d)
[[ ${KEEP_CORPUS:-0} == 1 ]] || trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/crashes"

shopt -s nullglob
fuzzers=("$build"/fuzz/fuzz_*)
if ((${#fuzzers[@]} == 0)); then
  echo "no fuzzers in $build/fuzz (configure with -DNETDRIFT_FUZZ=ON and clang)" >&2
  exit 1
fi
for fuzzer in "${fuzzers[@]}"; do
  name=${fuzzer##*/fuzz_}
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  cp "$here/fuzz/corpus/$name"/* "$corpus/"
  echo "== fuzz $name for ${seconds}s"
  # -rss_limit_mb: a target that needs more than this for one input is a finding too.
  status=0
  "$fuzzer" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$scratch/crashes/$name-" -print_final_stats=1 >"$scratch/$name.log" 2>&1 || status=$?
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)' "$scratch/$name.log" || true
  if ((status != 0)); then
    tail -n 40 "$scratch/$name.log" >&2
    echo "fuzz $name failed (status $status); inputs:" "$scratch"/crashes/"$name"-* >&2
    trap - EXIT
    exit 1
  fi
done
echo "fuzz: no failures (scratch: $scratch)"
