#!/usr/bin/env bash
# Configures the tree as a subproject, as a project that vendors it would
# (add_subdirectory from an outer project in a temporary folder), and fails
# when that configuration fails or when a target of ours would be written
# outside the subproject's own build folder.
#   scripts/check-subproject.sh [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvantide-subproject-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/outer"
cat >"$work/outer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES C CXX)
add_subdirectory("$root" quorvantide)
CMAKE

if ! cmake -S "$work/outer" -B "$work/build" -G Ninja "$@" >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  echo "check-subproject: the tree does not configure as a subproject" >&2
  exit 1
fi
# Ninja names outputs relative to the outer build folder; all that ours
# make (every statement but the phony aliases) lies in its "quorvantide"
# folder.
grep -E '^build [^:]+: ' "$work/build/build.ninja" | grep -vE '^build [^:]+: phony( |$)' |
  sed -E 's/^build ([^:]+):.*/\1/' | grep -vE '^(quorvantide/|CMakeFiles/|build\.ninja$|clean$|help$)' |
  grep -vF "$work/build/CMakeFiles/" >"$work/stray" || true
if [ -s "$work/stray" ]; then
  head -20 "$work/stray" >&2
  echo "check-subproject: targets written outside the subproject's build folder" >&2
  exit 1
fi
echo "check-subproject: configures as a subproject"
