#!/bin/sh
# The page built by two build folders at once, as the test command's trees
# build it: each build must succeed and write its own page.
# concurrent_build_test.sh <cmake> <npm> <frontend> <build script> <module path> <scratch>
set -eu
cmake=$1 npm=$2 frontend=$3 script=$4 module=$5 scratch=$6
rm -rf "$scratch"
mkdir -p "$scratch"
pids=""
for tree in first second; do
  "$cmake" -DNPM="$npm" -DFRONTEND="$frontend" -DDIST="$scratch/$tree/dist" -DMODULE_PATH="$module" \
    -DSTAMP="$scratch/$tree/dist.stamp" -P "$script" >"$scratch/$tree.log" 2>&1 &
  pids="$pids $!"
done
failed=0
for pid in $pids; do wait "$pid" || failed=1; done
for tree in first second; do
  if [ ! -f "$scratch/$tree/dist/index.html" ]; then
    echo "the $tree build wrote no page:"
    cat "$scratch/$tree.log"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "both builds wrote their page"
exit "$failed"
