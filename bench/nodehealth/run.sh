#!/usr/bin/env bash
# One node-health classification against a bare connect, write and read of
# the same status request over the same socket of the stand-in node; the
# benchmark prints the ratio and exits 1 above its target (at most 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$("$root/bench/release-build.sh" nodehealth_bench zevkonode)
exec "$build/bench/nodehealth_bench" "$@"
