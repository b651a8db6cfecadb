#!/usr/bin/env bash
# The self-update's Download of a 64 MiB signed MSI served from 127.0.0.1
# (private folder, SHA-256, Ed25519 over the digest, record) against curl +
# sha256sum + openssl pkeyutl -verify of the digest on the same package in
# the same run. Prints the ratio; target: at most 1.3.
#   bench/selfupdate-download/run.sh [build folder]   (default: an optimised build-release)
#   ROUNDS=7 MIB=64 bench/selfupdate-download/run.sh build
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-}
rounds=${ROUNDS:-5}
mib=${MIB:-64}

if [ -z "$build" ]; then
  build=$("$root/bench/release-build.sh" download_bench)
else
  ninja -C "$build" download_bench >/dev/null
fi
"$build/bin/download_bench" "$mib" "$rounds" 1.3
