#!/usr/bin/env bash
# One checklist refresh against curl fetching the slowest of its three
# routes alone, from the same slowed stand-in node; the benchmark prints the
# ratio (target: at most 1.2).
. "$(dirname "$0")/../preamble.sh"
build=$(bench_build "" guidance_bench zevkonode)
# As the account a user has: run as root, the bench account (bench/as-user.sh).
exec "$root/bench/as-user.sh" "$build/bench/guidance_bench" "$@"
