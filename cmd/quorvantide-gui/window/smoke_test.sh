#!/usr/bin/env bash
# Smoke test of the real program: opens the window on a virtual display
# (Xvfb), waits until its page has made a bound call and shows the answer,
# saves a picture of the page and lets the window close.
#   smoke_test.sh <program> <artifacts folder>
set -euo pipefail
program=$1
artifacts=$2
mkdir -p "$artifacts"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
log="$artifacts/window-smoke.log"
picture="$artifacts/window-smoke.png"
rm -f "$picture"

# A private home, so that the run leaves nothing in the user's folders; the
# display is as large as the window's unmaximised size.
status=0
env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    QUORVANTIDE_LOG_BOUND_CALLS=1 QUORVANTIDE_WINDOW_SMOKE_SNAPSHOT="$picture" \
    timeout 120 xvfb-run -a -s "-screen 0 1600x1000x24" "$program" >"$log" 2>&1 || status=$?
cat "$log"
fail() { echo "smoke: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "the program ended with status $status"
grep -q "quorvantide: bound call .*/internal/shell\.Info\.About answered 200" "$log" ||
  fail "the page made no bound call"
grep -q "quorvantide: smoke: the page shows a bound answer" "$log" ||
  fail "the page did not show the answer"
[ -s "$picture" ] || fail "no picture of the page"
echo "smoke: the window showed its page's bound answer; picture in $picture"
