#!/usr/bin/env bash
# VerifyArtifact on a 256 MiB package against its physical limit: one
# SHA-256 pass plus the one SHA-512 pass of the Ed25519 verification,
# measured as `openssl dgst -sha256` plus `openssl dgst -sha512` on the same
# file in the same run. Prints the ratio; target: at most 1.1.
#   bench/verifyartifact/run.sh [build folder]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
rounds=${ROUNDS:-5}
mib=${MIB:-256}

ninja -C "$build" verifyartifact_bench >/dev/null
bin=$build/internal/hubupdate/verifyartifact_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/package.msi
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
chmod 0600 "$file"
cat "$file" >/dev/null  # both sides read from the page cache

best() {  # best wall time in seconds of "$@" over $rounds runs
  local b=
  for _ in $(seq "$rounds"); do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null
    e=$(date +%s.%N)
    t=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

ours=$("$bin" "$file" "$rounds" | awk '/^verifyartifact_seconds/ { print $2 }')
sha256=$(best openssl dgst -sha256 "$file")
sha512=$(best openssl dgst -sha512 "$file")
ratio=$(awk -v o="$ours" -v a="$sha256" -v b="$sha512" 'BEGIN { printf "%.3f", o / (a + b) }')
printf 'file %d MiB  VerifyArtifact %ss  openssl sha256 %ss + sha512 %ss  ratio %s (target <= 1.1)\n' \
  "$mib" "$ours" "$sha256" "$sha512" "$ratio"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.1) }'
