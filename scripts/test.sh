#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
# the unit tests (also under AddressSanitizer + UndefinedBehaviorSanitizer),
# the page's Vitest tests and the end-to-end tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$(date +%s)
step() { printf '\n== %s (%ds)\n' "$*" $(( $(date +%s) - start )); }

step "setup"
scripts/setup.sh

# CI builds fail on any compiler warning of our own code (QV_WERROR).
step "build"
scripts/build.sh build -DQV_WERROR=ON

step "unit and end-to-end tests"
(cd build && ctest --output-on-failure -j2)

if [ -f frontend/package.json ]; then
  step "page tests"
  (cd frontend && npm test --silent)
fi

step "sanitizer build (address, undefined)"
scripts/build.sh build-asan -DQV_SANITIZE=address -DQV_BUILD_GUI=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2 -L unit)

step "thread sanitizer build of the concurrency tests"
scripts/build.sh build-tsan -DQV_SANITIZE=thread -DQV_BUILD_GUI=OFF --target concurrency_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j2 -L concurrency)

step "fuzz targets (clang, libFuzzer, address, undefined)"
CC=clang-16 CXX=clang++-16 scripts/build.sh build-fuzz -DQV_FUZZ=ON -DQV_BUILD_GUI=OFF -DQV_WERROR=ON \
  --target fuzzers
(cd build-fuzz && ctest --output-on-failure -j2 -L fuzz)

step "all tests passed"
