#!/usr/bin/env bash
# The updater's work on a 64 MiB signed MSI, from its start to the start of
# the program it installed, against cp + sha256sum + osslsigncode verify +
# msiextract of the same package and a plain start of the program, in the
# same run. Prints the ratio; target: at most 1.5. Runs as root.
#   bench/selfupdate-updater/run.sh [build folder]   (default: an optimised build-release)
#   ROUNDS=5 MIB=64 bench/selfupdate-updater/run.sh build
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-}
rounds=${ROUNDS:-3}
mib=${MIB:-64}

if [ -z "$build" ]; then
  build=$("$root/bench/release-build.sh" updater_bench powershell_standin msiexec_standin)
else
  ninja -C "$build" updater_bench powershell_standin msiexec_standin >/dev/null
fi
"$build/bin/updater_bench" "$build/system" "$mib" "$rounds" 1.5
