#!/usr/bin/env bash
# Configures (once) and builds the given targets in build-release, an
# optimised build for the benchmarks. Prints the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build-release
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$dir" "$@" >/dev/null
echo "$dir"
