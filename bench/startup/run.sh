#!/usr/bin/env bash
# Start-to-exit time of the program's command-line answers against a static
# hello-world, run side by side. Target: each ratio at most 2.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-}
if [ -z "$bin" ]; then
  bin=$("$here/../release-build.sh" quorvantide)/bin/quorvantide
fi
rounds=${ROUNDS:-400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -static -o "$work/hello" "$here/hello.c"
cc -O2 -o "$work/spawn_timer" "$here/spawn_timer.c"
fail=0
for mode in "--build-flavor" "__privileged-install-zevko-v1" "__privileged-uninstall-zevko-v1" "__privileged-unknown"; do
  { read -r _ hello; read -r _ ours; } < <("$work/spawn_timer" "$rounds" -- "$work/hello" -- "$bin" "$mode")
  ratio=$(awk -v a="$ours" -v b="$hello" 'BEGIN { printf "%.2f", a / b }')
  printf '%-34s ours %8.1f us  hello %8.1f us  ratio %s\n' "$mode" "$ours" "$hello" "$ratio"
  awk -v r="$ratio" 'BEGIN { exit !(r > 2) }' && fail=1
done
exit $fail
