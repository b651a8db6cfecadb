# Sourced by each bench's run.sh: strict mode, the checkout's root in $root,
# bench_build for the bench's programs and within_target for a figure that
# the script judges itself.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# bench_build FOLDER [NINJA OPTION...] TARGET...: builds the targets in FOLDER
# and prints it; with FOLDER empty, in the optimised build-release
# (bench/release-build.sh, which sets the machine up first).
bench_build() {
  local build=$1
  shift
  if [ -z "$build" ]; then
    "$root/bench/release-build.sh" "$@"
  else
    ninja -C "$build" "$@" >/dev/null && echo "$build"
  fi
}

# within_target FIGURE VALUE TARGET: bench::WithinTarget's lines
# (bench/target.h); returns whether the value held.
within_target() {
  printf '%s: %.2f (target <= %.2f)\n' "$1" "$2" "$3"
  if awk -v v="$2" -v t="$3" 'BEGIN { exit !(v <= t) }'; then return 0; fi
  printf 'missed: %s is %.2f, above its target of %.2f\n' "$1" "$2" "$3" >&2
  return 1
}
