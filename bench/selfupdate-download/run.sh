#!/usr/bin/env bash
# The self-update's Download of a 64 MiB signed MSI served from 127.0.0.1
# (private folder, SHA-256, Ed25519 over the digest, record) against curl +
# sha256sum + openssl pkeyutl -verify of the digest on the same package in
# the same run. Prints the ratio; target: at most 1.3.
#   bench/selfupdate-download/run.sh [build folder]   (default: an optimised build-release)
#   ROUNDS=7 MIB=64 bench/selfupdate-download/run.sh build
. "$(dirname "$0")/../preamble.sh"
rounds=${ROUNDS:-5}
mib=${MIB:-64}
build=$(bench_build "${1:-}" download_bench)
"$build/bin/download_bench" "$mib" "$rounds" 1.3
