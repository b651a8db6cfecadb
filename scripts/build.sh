#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh <folder> [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
# Options up to "--target" go to cmake's configure step, the rest to the build.
configure=()
while [ $# -gt 0 ] && [ "$1" != "--target" ]; do configure+=("$1"); shift; done
# Tuned for building and testing quickly, with line tables for stack traces;
# benchmarks configure an optimised build of their own (bench/release-build.sh).
# ccache, when present, lets several checkouts of the tree share their
# compiled objects (paths taken relative to each checkout).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # The precompiled headers (cmake/PrecompiledHeaders.cmake) are cached only
  # when ccache may trust their time stamps and predefined macros.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/$dir" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  "${configure[@]}" >/dev/null
cmake --build "$root/$dir" "$@"
