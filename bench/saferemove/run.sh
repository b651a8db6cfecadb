#!/usr/bin/env bash
# SafeRemove of a generated tree (100,000 files in 10,000 folders) against
# `rm -rf --one-file-system` of an identical tree in the same run, both in
# one root-owned temporary folder. Prints the ratio; target: at most 1.3.
# Needs root: the parent of a removed folder must be root's.
#   bench/saferemove/run.sh [build folder]   (default: an optimised build-release)
#   ROUNDS=5 FOLDERS=10000 FILES=10 bench/saferemove/run.sh
#   WORK_IN=/dev/shm bench/saferemove/run.sh   (the trees on tmpfs: the walk's
#   own cost, without the disk's journal, which dominates on a busy machine)
. "$(dirname "$0")/../preamble.sh"
rounds=${ROUNDS:-5}
folders=${FOLDERS:-10000}
files=${FILES:-10}

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/saferemove: needs root (the removed folder's parent must be root's)" >&2
  exit 2
fi
build=$(bench_build "${1:-}" saferemove_bench)
work=$(mktemp -d ${WORK_IN:+-p "$WORK_IN"})
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
"$build/bench/saferemove_bench" "$work" "$rounds" 1.3 "$folders" "$files"
