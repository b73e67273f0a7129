#!/usr/bin/env bash
# Start-up and one-call cost of netdrift beside curl, both measured in the same run:
#   netdrift --version   vs  curl --version
#   netdrift quota       vs  curl of the same quota URL on a loopback server
# Prints each mean time and the ratio netdrift/curl; exits 1 when a ratio is above 1.5.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]
#
# Defaults: build, 100 runs per command. The loopback server is BUILD_DIR's netdrift-emulator
# when it is built; otherwise set NETDRIFT_BENCH_BASE to the base URL of a compatible server
# on loopback and NETDRIFT_BENCH_TOKEN to an access token that it accepts. Uses hyperfine
# when installed (unless NETDRIFT_BENCH_LOOP=1), else a timing loop.
set -euo pipefail

build=${1:-build}
runs=${2:-100}
netdrift=$build/src/cli/netdrift
emulator_bin=$build/emulator/netdrift-emulator
[[ -x $netdrift ]] || { echo "no $netdrift; build the netdrift target first" >&2; exit 2; }
command -v curl > /dev/null || { echo "curl is needed" >&2; exit 2; }
# No proxy may stand between the programs and the loopback server.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

work=$(mktemp -d)
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A JSON string member of a one-line answer, without needing more than sed.
json_string() { sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"\([^\"]*\)\".*/\1/p"; }

if [[ -n ${NETDRIFT_BENCH_BASE:-} ]]; then
  base=${NETDRIFT_BENCH_BASE%/}
  token=${NETDRIFT_BENCH_TOKEN:?set NETDRIFT_BENCH_TOKEN with NETDRIFT_BENCH_BASE}
  server="$base"
elif [[ -x $emulator_bin ]]; then
  "$emulator_bin" > "$work/emu.out" 2> "$work/emu.err" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/emu.out ]] && break; sleep 0.1; done
  base=$(head -n1 "$work/emu.out")
  [[ $base == http://* ]] || { echo "emulator did not start:" >&2; cat "$work/emu.err" >&2; exit 2; }
  token=$(curl -sf -X POST "$base/_emulator/tokens" | json_string access_token)
  [[ -n $token ]] || { echo "the emulator issued no token" >&2; exit 2; }
  server="netdrift-emulator at $base"
else
  echo "no $emulator_bin: build it, or set NETDRIFT_BENCH_BASE and NETDRIFT_BENCH_TOKEN" >&2
  exit 2
fi

# A configuration whose token is valid for a day, so that quota makes exactly one API call,
# and a curl configuration with the same URL and agent (the token stays out of any listing).
expires=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)
cat > "$work/config.json" << EOF
{
  "client_id": "demo-app",
  "client_secret": "demo-secret",
  "access_token": "$token",
  "expires_at": "$expires",
  "api_base": "$base",
  "oauth_base": "$base"
}
EOF
chmod 600 "$work/config.json"
cat > "$work/curl.cfg" << EOF
url = "$base/api/quota?access_token=$token"
user-agent = "pan.baidu.com"
silent
fail
output = "/dev/null"
EOF
chmod 600 "$work/curl.cfg"

"$netdrift" quota --config "$work/config.json" > "$work/quota.out" ||
  { echo "netdrift quota failed against $server" >&2; exit 2; }
curl -K "$work/curl.cfg" || { echo "curl of the quota URL failed against $server" >&2; exit 2; }
echo "server: $server"
echo "netdrift quota says: $(cat "$work/quota.out")"

nd_version=("$netdrift" --version)
curl_version=(curl --version)
nd_quota=("$netdrift" quota --config "$work/config.json")
curl_quota=(curl -K "$work/curl.cfg")

# Mean wall time of a command in milliseconds.
mean_loop() {
  local start end i
  for i in 1 2 3; do "$@" > /dev/null 2>&1; done
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" > /dev/null 2>&1; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.3f", ns / n / 1e6 }'
}

# hyperfine compares the two of a pair with interleaved warm-up; its JSON gives the means.
mean_pair_hyperfine() {
  local out=$work/pair.json name_a=$1 name_b=$2
  shift 2
  local a=$1 b=$2
  hyperfine -N --warmup 5 --runs "$runs" --export-json "$out" -n "$name_a" "$a" -n "$name_b" "$b" > /dev/null 2>&1 ||
    hyperfine --warmup 5 --runs "$runs" --export-json "$out" -n "$name_a" "$a" -n "$name_b" "$b" > /dev/null
  # Means in seconds, one per line, in command order.
  sed -n 's/^ *"mean": *\([0-9.e+-]*\),*$/\1/p' "$out" | awk '{ printf "%.3f\n", $1 * 1000 }'
}

quote_words() { printf '%q ' "$@"; }

report() {
  local what=$1 nd=$2 ref=$3
  local ratio
  ratio=$(awk -v a="$nd" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')
  printf '%-18s netdrift %8.3f ms   curl %8.3f ms   ratio %s\n' "$what" "$nd" "$ref" "$ratio"
  awk -v r="$ratio" 'BEGIN { exit !(r > 1.5) }' && return 1
  return 0
}

status=0
if [[ ${NETDRIFT_BENCH_LOOP:-0} != 1 ]] && command -v hyperfine > /dev/null; then
  echo "timing with hyperfine, $runs runs each"
  mapfile -t v < <(mean_pair_hyperfine "netdrift --version" "curl --version" \
    "$(quote_words "${nd_version[@]}")" "$(quote_words "${curl_version[@]}")")
  mapfile -t q < <(mean_pair_hyperfine "netdrift quota" "curl quota URL" \
    "$(quote_words "${nd_quota[@]}")" "$(quote_words "${curl_quota[@]}")")
else
  echo "timing with a loop of $runs runs each"
  v=("$(mean_loop "${nd_version[@]}")" "$(mean_loop "${curl_version[@]}")")
  q=("$(mean_loop "${nd_quota[@]}")" "$(mean_loop "${curl_quota[@]}")")
fi
[[ ${#v[@]} -eq 2 && ${#q[@]} -eq 2 ]] || { echo "could not read the timings" >&2; exit 2; }
report "--version" "${v[0]}" "${v[1]}" || status=1
report "quota" "${q[0]}" "${q[1]}" || status=1
[[ $status -eq 0 ]] || echo "a ratio is above 1.5" >&2
exit $status
