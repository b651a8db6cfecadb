#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the program (only what it runs,
# no tests) and opens its window on the repository's preview product
# catalog (testdata/preview-catalog), not on the published one. Without a
# display the window opens on a virtual one (Xvfb) with room for it, and a
# picture of the page is saved and refreshed every two seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build --target quorvantide
preview="$root/testdata/preview-catalog/catalog.json"
export QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH="$preview"
echo "run: the window shows the preview product catalog $preview"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  picture="$root/build/window.png"
  rm -f "$picture"
  export QUORVANTIDE_WINDOW_PICTURE="$picture"
  echo "run: no display; the window opens on a virtual 1920x1080 display (xvfb-run)"
  echo "run: a picture of the window is saved to $picture and refreshed every two seconds"
  echo "run: press Ctrl-C to stop"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/quorvantide "$@"
fi
echo "run: close the window to stop"
exec build/bin/quorvantide "$@"
