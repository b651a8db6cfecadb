#!/usr/bin/env bash
# Start-to-exit time of the program's command-line answers against a static
# hello-world, run side by side. Target: each ratio at most 2 (STARTUP_TARGET
# sets another). Prints each ratio against its target, as bench/target.h
# does, names on standard error each that missed, and exits 1 when one did.
#   bench/startup/run.sh [program]   (default: an optimised build-release)
#   ROUNDS=400 STARTUP_TARGET=2 bench/startup/run.sh build/bin/quorvantide
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh"
bin=${1:-}
if [ -z "$bin" ]; then
  bin=$(bench_build "" quorvantide)/bin/quorvantide
fi
rounds=${ROUNDS:-400}
target=${STARTUP_TARGET:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -static -o "$work/hello" "$here/hello.c"
cc -O2 -o "$work/spawn_timer" "$here/spawn_timer.c"

fail=0
for mode in "--build-flavor" "__privileged-install-zevko-v1" "__privileged-uninstall-zevko-v1" "__privileged-unknown"; do
  { read -r _ hello; read -r _ ours; } < <("$work/spawn_timer" "$rounds" -- "$work/hello" -- "$bin" "$mode")
  ratio=$(awk -v a="$ours" -v b="$hello" 'BEGIN { printf "%.2f", a / b }')
  printf '%s: ours %.1f us, hello %.1f us\n' "$mode" "$ours" "$hello"
  within_target "start-up ratio of $mode" "$ratio" "$target" || fail=1
done
exit $fail
