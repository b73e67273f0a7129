#!/usr/bin/env bash
# Builds the Debian packages netdrift and netdrift-emulator with CPack in a build directory,
# by default build/ as scripts/test.sh leaves it (RelWithDebInfo: CPack strips the binaries), so
# that nothing is compiled twice. Configures it (the packaging settings are the project's own),
# builds what the packages hold and prints the paths of the two packages.
# Usage: [JOBS=2] scripts/package.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
build=$(mkdir -p "$build" && cd "$build" && pwd)

for tool in cmake cpack ninja help2man python3 dpkg-shlibdeps; do
  command -v "$tool" > /dev/null || { echo "package.sh: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

export CCACHE_BASEDIR="$here"
# A directory configured before keeps its generator, build type and options, so nothing is
# compiled again.
fresh=()
[[ -f $build/CMakeCache.txt ]] || fresh=(-G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}")
cmake -S "$here" -B "$build" "${fresh[@]}" > /dev/null
# The build's progress goes to standard error: standard output names the packages alone.
cmake --build "$build" -j"${JOBS:-2}" --target netdrift netdrift-emulator netdrift-docs netdrift-changelog >&2

rm -f "$build"/netdrift_*.deb "$build"/netdrift-emulator_*.deb
log=$build/cpack.log
if ! (cd "$build" && cpack -G DEB) > "$log" 2>&1; then
  cat "$log" >&2
  echo "package.sh: cpack failed" >&2
  exit 1
fi
# CPack names each package it made on a line of its own.
sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log"
