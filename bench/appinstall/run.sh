#!/usr/bin/env bash
# Installing Saxel through the app hub (preview, the pinned transaction for
# a 64 MiB signed MSI served from 127.0.0.1, the msiexec stand-in, the
# version confirmation) against curl + sha256sum + osslsigncode verify +
# msiextract + the extracted stand-in's "version" on the same package in
# the same run. Prints the load and the ratio; target: at most 1.3.
#   bench/appinstall/run.sh [build folder]   (default: an optimised build-release)
#   ROUNDS=5 MIB=64 bench/appinstall/run.sh build
. "$(dirname "$0")/../preamble.sh"
rounds=${ROUNDS:-3}
mib=${MIB:-64}
build=$(bench_build "${1:-}" appinstall_bench msiexec_standin verbappstandin)
uptime
"$build/bench/appinstall_bench" "$build/system/msiexec.exe" "$mib" "$rounds" 1.3
