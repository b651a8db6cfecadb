#!/usr/bin/env bash
# Configures (once) and builds the given targets in build-release, an
# optimised build for the benchmarks. Prints the build folder. First it sets
# the machine up as the two commands do (Debian packages, the page's npm
# packages), so that a bench script works on a fresh clone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build-release
# Standard output names only the build folder.
"$root/scripts/setup.sh" >&2
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$dir" "$@" >/dev/null
echo "$dir"
