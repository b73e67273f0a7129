#!/usr/bin/env bash
# Configures and builds netdrift. Usage: [TARGETS="a b"] scripts/build.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
shift || true
export CCACHE_BASEDIR="$here"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
# TARGETS (space-separated) builds only those targets; empty builds everything.
ninja -C "$build" -j"${JOBS:-2}" ${TARGETS:-}
