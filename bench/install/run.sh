#!/usr/bin/env bash
# The whole verified install of a 64 MiB signed MSI served from 127.0.0.1
# against curl + sha256sum + osslsigncode verify + msiextract on the same
# package in the same run. Prints the ratio; target: at most 1.2.
#   bench/install/run.sh [build folder]   (default: an optimised build-release)
#   ROUNDS=5 MIB=64 bench/install/run.sh build-c
#   INSTALL_BENCH_PHASES=1 ... prints each round's trace: wall and processor time
#   of each phase, of each program the install runs and of each tool
. "$(dirname "$0")/../preamble.sh"
rounds=${ROUNDS:-3}
mib=${MIB:-64}
build=$(bench_build "${1:-}" install_bench msiexec_standin)
"$build/bin/install_bench" "$build/system/msiexec.exe" "$mib" "$rounds" 1.2
