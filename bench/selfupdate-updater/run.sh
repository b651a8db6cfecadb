#!/usr/bin/env bash
# The updater's work on a 64 MiB signed MSI, from its start to the start of
# the program it installed, against cp + sha256sum + osslsigncode verify +
# msiextract of the same package and a plain start of the program, in the
# same run. Prints the ratio; target: at most 1.5. Runs as root.
#   bench/selfupdate-updater/run.sh [build folder]   (default: an optimised build-release)
#   ROUNDS=5 MIB=64 bench/selfupdate-updater/run.sh build
. "$(dirname "$0")/../preamble.sh"
rounds=${ROUNDS:-3}
mib=${MIB:-64}
build=$(bench_build "${1:-}" updater_bench powershell_standin msiexec_standin)
"$build/bin/updater_bench" "$build/system" "$mib" "$rounds" 1.5
