#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
# the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer, the
# page's Vitest tests, the window and end-to-end tests, the ThreadSanitizer
# build of the concurrency tests and the fuzz targets.
#
# Compiling is nearly all of the cost, so nothing is compiled twice: the unit
# tests are built and run once, in the sanitizer tree; the plain tree
# (QV_UNIT_TESTS=OFF) builds only the program, the window and what must run
# unsanitized (the window, the page and the end-to-end tests). Every tree
# reuses precompiled headers and links with lld.
#
# The plain tree builds with the whole machine, the address sanitizer tree
# beside it at a lower priority. The plain tree's tests and the page's tests
# then run in the foreground while the sanitizer and fuzz trees build and
# test in the background, still niced: the tests mostly wait on processes,
# sockets and the browser, so the builds take the idle cores without
# slowing what is timed by the tests' own deadlines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$(date +%s)
elapsed() { echo $(( $(date +%s) - start )); }
step() { printf '\n== %s (%ds)\n' "$*" "$(elapsed)"; }

step "setup"
scripts/setup.sh

step "configure as a subproject of another CMake project"
scripts/check-subproject.sh

logs=$(mktemp -d)
pids=()
# kill_tree <pid>: a background pipeline with every process under it, so
# that a failed step leaves no build or test of the others running.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap 'for p in "${pids[@]}"; do kill_tree "$p"; done; rm -rf "$logs"' EXIT
# timed <name> <command...>: runs a tree's build and keeps its time for the
# summary at the end.
timed() {
  local name=$1 s rc
  shift
  s=$(date +%s)
  if "$@"; then rc=0; else rc=$?; fi
  echo $(( $(date +%s) - s )) >"$logs/$name.build-seconds"
  return "$rc"
}
# Every CTest run keeps a JUnit report with the whole output of each test, so
# that the summary can name the tests that skipped and why.
reported() {
  local name=$1
  shift
  ctest --output-junit "$logs/$name.junit.xml" --test-output-size-passed 4194304 "$@"
}
names=()
# background <name> <niceness> <function>: runs a build-and-test pipeline
# at a lower priority, its output kept in a log that is printed when it
# ends. (The functions run inside an "if", where -e does not hold: each step
# that must stop them returns on failure itself.)
background() {
  local name=$1 niceness=$2
  shift 2
  (
    s=$(date +%s)
    renice -n "$niceness" -p "$BASHPID" >/dev/null
    if "$@"; then rc=0; else rc=$?; fi
    printf '\n== %s: %s after %ds\n' "$name" "$([ "$rc" -eq 0 ] && echo passed || echo FAILED)" \
      $(( $(date +%s) - s ))
    exit "$rc"
  ) >"$logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
}

# The address sanitizer tree is the largest and goes on building alone once
# the others are done, so it may take every processor; the two smaller
# trees take half each. All three run niced below the plain build and the
# tests, and together they keep the sanitizer compiles at two per
# processor, which bounds their memory.
jobs=$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))
asan_jobs=$(( $(nproc) > 2 ? $(nproc) : 2 ))
# The tests mostly wait, and those that share a display hold a lock for it,
# so each tree runs one per two processors, and at least two.
test_jobs=$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))
asan() {
  timed asan scripts/build.sh build-asan -DQV_SANITIZE=address -DQV_BUILD_GUI=OFF -DQV_WERROR=ON \
    --target all -j "$asan_jobs" || return
  cd build-asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    reported asan --output-on-failure -j "$test_jobs" -L unit
}
tsan() {
  timed tsan scripts/build.sh build-tsan -DQV_SANITIZE=thread -DQV_BUILD_GUI=OFF -DQV_WERROR=ON \
    --target concurrency_tests -j "$jobs" || return
  cd build-tsan
  TSAN_OPTIONS=halt_on_error=1 reported tsan --output-on-failure -j "$test_jobs" -L concurrency
}
fuzz() {
  CC=clang-16 CXX=clang++-16 timed fuzz scripts/build.sh build-fuzz -DQV_FUZZ=ON -DQV_BUILD_GUI=OFF \
    -DQV_WERROR=ON --target fuzzers -j "$jobs" || return
  cd build-fuzz
  reported fuzz --output-on-failure -j "$test_jobs" -L fuzz
}

# The address sanitizer tree and its tests are the longest road to the end,
# so it starts first and builds beside the plain tree, niced less than the
# two other trees: they take what it leaves, and its tests, which mostly
# wait, run while they still build. Niced less than 10, it took enough from
# the plain tree's tests on two processors that the page's own deadlines
# passed.
step "address and undefined sanitizer tree starts in the background"
background "address and undefined sanitizers" 10 asan

# CI builds fail on any compiler warning of our own code (QV_WERROR).
step "build"
build_start=$(date +%s)
scripts/build.sh build -DQV_WERROR=ON -DQV_UNIT_TESTS=OFF
plain_build=$(( $(date +%s) - build_start ))

step "thread sanitizer and fuzz trees start in the background"
background "thread sanitizer of the concurrency tests" 16 tsan
background "fuzz targets (clang, libFuzzer, address, undefined)" 16 fuzz

failed=()
step "window and end-to-end tests"
(cd build && reported plain --output-on-failure -j "$test_jobs") || failed+=("window and end-to-end tests")

if [ -f frontend/package.json ]; then
  step "page tests"
  (cd frontend && npm test --silent) || failed+=("page tests")
fi

for i in "${!pids[@]}"; do
  step "waiting for ${names[$i]}"
  if ! wait "${pids[$i]}"; then failed+=("${names[$i]}"); fi
  cat "$logs/${names[$i]}.log"
done

scripts/skipped-tests.py "$logs"/*.junit.xml || true

seconds() { cat "$logs/$1.build-seconds" 2>/dev/null || echo "-"; }
total=$(elapsed)
printf '\n== time on %s processors: %d min %d s in all; builds: plain %ds, address sanitizer %ss, thread sanitizer %ss, fuzz %ss\n' \
  "$(nproc)" $(( total / 60 )) $(( total % 60 )) "$plain_build" "$(seconds asan)" "$(seconds tsan)" "$(seconds fuzz)"
if [ ${#failed[@]} -gt 0 ]; then
  step "FAILED: ${failed[*]}"
  exit 1
fi
step "all tests passed"
