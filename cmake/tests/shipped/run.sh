#!/usr/bin/env bash
# Configures the fixture once with no door open, which must succeed, then
# once per door, each of which must fail; prints one line per case.
#   cmake/tests/shipped/run.sh [folder of Quorvantide.cmake and ShippedTargets.cmake]
# Configure only (no build), in a scratch folder whose compiler detection the
# cases share.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmake_dir=${1:-$here/../..}
work=$(mktemp -d "${TMPDIR:-/tmp}/shipped-check-XXXXXX")
trap 'rm -rf "$work"' EXIT

doors=(
  linked                      # a testing/ library linked
  package_testing_linked      # a library of a package's testing/ folder linked
  relative_include            # ../../testing
  build_folder_dotdot_include # <build>/cmd/../testing
  repository_root_include     # #include "testing/..." compiles
  target_objects              # $<TARGET_OBJECTS:> of a testing/ object library
  interface_link_libraries_direct
  imported_forward            # an INTERFACE IMPORTED target linking a testing/ one
  archive_path                # a test-only archive linked by its path
  L_l                         # -L<folder> -l<test-only library>
  link_options_target_file    # LINK_OPTIONS $<TARGET_FILE:>
  link_options_split_name     # ... of a name put together in a generator expression
  compile_options_include     # COMPILE_OPTIONS -I.../testing
  source_include_directories  # a source's own INCLUDE_DIRECTORIES
  precompiled_header          # PRECOMPILE_HEADERS from testing/
  deferred_link               # a link queued by a deferred call after the check
  genex_whole_name            # a link named by a generator expression
  genex_split_name            # ... put together from pieces
  configure_file_copy         # a testing/ source copied by configure_file
  symbolic_link               # a symbolic link to a testing/ source
)

# configure <door>: 0 when the fixture configures (and generates).
configure() {
  cmake -S "$here" -B "$work/build" -G Ninja -DQV_CMAKE_DIR="$cmake_dir" -DQV_DOOR="$1" \
    >"$work/$1.log" 2>&1
}

failed=0
if configure ""; then
  echo "configures:        no door open"
else
  cat "$work/.log"
  echo "FAILS, must configure: no door open"
  failed=1
fi
for door in "${doors[@]}"; do
  if configure "$door"; then
    echo "CONFIGURES, must fail: $door"
    failed=1
  elif grep -qE "builds on testing/|INTERFACE_QV_TEST_ONLY property requirement" "$work/$door.log"; then
    echo "refused:           $door"
  else
    cat "$work/$door.log"
    echo "FAILS for another reason: $door"
    failed=1
  fi
done
exit $failed
