#!/usr/bin/env bash
# One node-health classification against a bare connect, write and read of
# the same status request over the same socket of the stand-in node; the
# benchmark prints the ratio of the medians of 5 repetitions, taken in turns
# (a busy moment of the machine falls on both), and exits 1 above its target
# (at most 2).
. "$(dirname "$0")/../preamble.sh"
build=$(bench_build "" nodehealth_bench zevkonode)
# As the account a user has: run as root, the bench account (bench/as-user.sh).
exec "$root/bench/as-user.sh" "$build/bench/nodehealth_bench" --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
