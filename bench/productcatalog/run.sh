#!/usr/bin/env bash
# Verifying and validating a 1 MiB product catalog against a plain parse of
# the same bytes; the benchmark prints the ratio of the medians of 5
# repetitions, taken in turns (a busy moment of the machine falls on both),
# and exits 1 above its target (at most 1.3).
. "$(dirname "$0")/../preamble.sh"
build=$(bench_build "" productcatalog_bench)
exec "$build/bench/productcatalog_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
