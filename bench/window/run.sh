#!/usr/bin/env bash
# From process start to the product list shown in the real window, on a
# virtual display (Xvfb) with the preview product catalog, with the
# self-update bound and its start-up check looking through 200 transaction
# folders of earlier updates (TRANSACTIONS=N for another number), against
# a bare GTK + WebKitGTK program (built here) that shows a static page of
# the page's size, with the program's WebKit settings, and against the same
# program with a window module built without the self-update, in the same
# run. Prints the medians and both ratios (targets: at most 1.1 against the
# bare window, at most 1.05 against the program without the self-update),
# then the trace of the starts: when each step happened, from process start
# (the window's QUORVANTIDE_WINDOW_TRACE lines and the bare window's own).
#   bench/window/run.sh [build folder]   (default: an optimised build-release)
#   ROUNDS=9 bench/window/run.sh
# Each program keeps one private home over the rounds (the first round of
# each only warms it and is not counted), as a user's start finds its
# folders from the last one.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh"
rounds=${ROUNDS:-9}
transactions=${TRANSACTIONS:-200}
targets=(quorvantide quorvantide-window-without-selfupdate)
build=$(bench_build "${1:-}" -j3 "${targets[@]}")
work=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The page as the program serves it at start: the document, its scripts and
# its style sheets (fonts and images come later, as the page asks).
dist=$build/internal/pageassets/dist
size=$(find "$dist" -type f \( -name '*.html' -o -name '*.js' -o -name '*.css' \) -printf '%s\n' | awk '{ s += $1 } END { print s }')
python3 - "$work/page.html" "$size" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
head = ('<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Products</title></head>'
        '<body><main data-catalog-shown="true"><h1>Products</h1><ul><li>Zevko</li><li>Saxel</li>'
        '<li>Corvinel</li></ul></main><!-- ')
tail = ' --></body></html>\n'
pad = size - len(head) - len(tail)
with open(path, "w") as out:
    out.write(head + "x" * max(pad, 0) + tail)
PY
# The program without the self-update: a copy of the program whose window
# module is the one built without it.
mkdir -p "$work/without"
cp -a "$build/bin" "$build/libexec" "$build/lib" "$work/without/"
cp "$build/bench-lib/libquorvantide-window-without-selfupdate.so" "$work/without/lib/libquorvantide-window.so"

g++ -std=c++23 -O2 -Wall -Wextra -I"$root/internal" -o "$work/bare_window" "$here/bare_window.cpp" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1 x11)

# One virtual display for the whole run, as large as a common screen.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
read -r -t 10 -u "$displayfd" number || { cat "$work/xvfb.log" >&2; echo "window bench: Xvfb did not start" >&2; exit 1; }
echo "window bench: page of $size bytes, $rounds rounds, display :$number"

selector='[data-catalog-shown="true"]'
env QUORVANTIDE_WINDOW_TRACE=1 QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH="$root/testdata/preview-catalog/catalog.json" \
    QUORVANTIDE_WINDOW_SMOKE_SNAPSHOT="$work/ours.png" QUORVANTIDE_WINDOW_SMOKE_SELECTOR="$selector" \
  python3 "$here/measure.py" "$rounds" 1.1 1.05 ":$number" "$work" "$transactions" \
  -- "$build/bin/quorvantide" -- "$work/without/bin/quorvantide" -- "$work/bare_window" "$work/page.html" "$selector"
