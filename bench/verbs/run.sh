#!/usr/bin/env bash
# The verb runner on the installed signed stand-in Saxel against running the
# same file directly (a shell loop; openssl proving the same signature plus
# one run), and the peak memory a verb printing 1 GiB adds. Prints both
# ratios (target: at most 1.3) and the peak (target: the cap and a page),
# each against its target, and exits 1 naming a miss, or a 1 GiB status
# that was not refused.
#   bench/verbs/run.sh [build folder]   (default: an optimised build-release)
#   VERBS=100 ROUNDS=7 bench/verbs/run.sh build
. "$(dirname "$0")/../preamble.sh"
build=$(bench_build "${1:-}" verbs_bench msiexec_standin verbappstandin)
uptime
"$build/bench/verbs_bench" "$build/system/msiexec.exe" "${VERBS:-50}" "${ROUNDS:-5}" 1.3
