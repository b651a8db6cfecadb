#!/usr/bin/env bash
# The start-up benchmark's verdict: against a target no start can miss it
# passes, printing each figure against it; against one no start can meet it
# exits 1, naming every figure that missed.
#   bench/startup/verdict_test.sh <program>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
modes=("--build-flavor" "__privileged-install-zevko-v1" "__privileged-uninstall-zevko-v1" "__privileged-unknown")
failed=0
fail() { echo "verdict_test: $*" >&2; failed=1; }

if ! ROUNDS=3 STARTUP_TARGET=1000 "$here/run.sh" "$program" >"$work/held.out" 2>"$work/held.err"; then
  fail "a target of 1000 was missed"
fi
if ROUNDS=3 STARTUP_TARGET=0 "$here/run.sh" "$program" >"$work/missed.out" 2>"$work/missed.err"; then
  fail "a target of 0 was met: the run exited 0"
fi
for mode in "${modes[@]}"; do
  grep -qE "^start-up ratio of $mode: [0-9.]+ \(target <= 1000\.00\)$" "$work/held.out" ||
    fail "$mode not printed against its target"
  grep -qE "^missed: start-up ratio of $mode is [0-9.]+, above its target of 0\.00$" "$work/missed.err" ||
    fail "$mode not named as missed"
done
if grep -q '^missed:' "$work/held.err"; then fail "a figure named as missed against 1000"; fi
if [ "$failed" -ne 0 ]; then
  cat "$work"/*.out "$work"/*.err >&2
fi
exit "$failed"
