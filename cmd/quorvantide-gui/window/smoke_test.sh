#!/usr/bin/env bash
# Smoke test of the real program: opens the window on a virtual display
# (Xvfb) on the repository's preview product catalog, waits until its page
# shows the catalog's products with an image from the catalog image route,
# saves a picture of the page and lets the window close; no process the
# program started may outlive it.
#   smoke_test.sh <program> <artifacts folder> <preview catalog.json> <outlive_check>
set -euo pipefail
program=$1
artifacts=$2
preview=$3
outlive_check=$4
mkdir -p "$artifacts"
home=$(mktemp -d)
# The test fails only on what it checks: outlive_check has reaped every
# process of the run before the home goes, and a failing removal is no
# verdict on the program.
cleanup() { rm -rf "$home" 2>/dev/null || { sleep 1; rm -rf "$home" 2>/dev/null; } || true; }
trap cleanup EXIT
mkdir -m 700 "$home/runtime"
log="$artifacts/window-smoke.log"
picture="$artifacts/window-smoke.png"
rm -f "$picture"

# A private home, so that the run leaves nothing in the user's folders (as
# root the user folders ignore the XDG variables, so every per-user file has
# its own variable pointed into the private home too, and the machine-wide
# state lies under a root of its own); the display is as large
# as the window's unmaximised size. The picture is taken once a product
# list and a loaded catalog image are on the page.
# xvfb-run -a can lose the race for a display number to a display that is
# still going away; only that failure is tried again.
for attempt in 1 2 3; do
status=0
env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH="$preview" \
    QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH="$home/data/Quorvantide/product-catalog-preview" \
    QUORVANTIDE_PRODUCT_CATALOG_PATH="$home/config/Quorvantide/product-catalog" \
    QUORVANTIDE_JOURNEY_STATE_PATH="$home/config/Quorvantide/onboarding.json" \
    QUORVANTIDE_INSTALL_RECEIPT_PATH="$home/config/Quorvantide/zevko-install-receipt.json" \
    QUORVANTIDE_CATALOG_CHECK_PATH="$home/config/Quorvantide/catalog-check.json" \
    QUORVANTIDE_MACHINE_ROOT="$home/machine" \
    QUORVANTIDE_LOG_BOUND_CALLS=1 QUORVANTIDE_WINDOW_SMOKE_SNAPSHOT="$picture" \
    QUORVANTIDE_WINDOW_SMOKE_SELECTOR='[data-catalog-shown="true"]' \
    timeout 120 xvfb-run -a -s "-screen 0 1600x1000x24" "$outlive_check" "$program" >"$log" 2>&1 || status=$?
cat "$log"
grep -q "Xvfb failed to start" "$log" || break
echo "smoke: the virtual display did not start (attempt $attempt)" >&2
sleep 1
done
fail() { echo "smoke: $*" >&2; exit 1; }
[ "$status" -ne 3 ] || fail "a process the program started outlived it (see outlive_check above)"
[ "$status" -eq 0 ] || fail "the program ended with status $status"
grep -q "quorvantide: bound call .*/internal/shell\.Info\.About answered 200" "$log" ||
  fail "the page made no bound call"
grep -q "quorvantide: bound call .*/internal/productcatalog\.Service\.State answered 200" "$log" ||
  fail "the page did not poll the catalog"
grep -q "quorvantide: smoke: the page shows a bound answer" "$log" ||
  fail "the page did not show the catalog's products"
[ -s "$picture" ] || fail "no picture of the page"
[ -s "$home/data/Quorvantide/product-catalog-preview/state.json" ] ||
  fail "the preview catalog was not accepted into the private store"
echo "smoke: the window showed the preview catalog's products; picture in $picture"
