#!/usr/bin/env bash
# VerifyArtifact on a 256 MiB package against its physical limit: one
# SHA-256 pass plus the one SHA-512 pass of the Ed25519 verification,
# measured as `openssl dgst -sha256` plus `openssl dgst -sha512` on the same
# file in the same run. Prints the ratio; target: at most 1.1.
#   bench/verifyartifact/run.sh [build folder]   (default: an optimised build-release)
#   ROUNDS=7 MIB=256 bench/verifyartifact/run.sh build-hub
. "$(dirname "$0")/../preamble.sh"
rounds=${ROUNDS:-5}
mib=${MIB:-256}
build=$(bench_build "${1:-}" verifyartifact_bench)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/package.msi
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
chmod 0600 "$file"
cat "$file" >/dev/null  # every side reads from the page cache
"$build/bin/verifyartifact_bench" "$file" "$rounds" 1.1
