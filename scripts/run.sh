#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the program and opens its window
# on the repository's preview product catalog. Without a display the window
# opens on a virtual one (Xvfb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build
if [ -f "$root/testdata/preview-catalog/catalog.json" ]; then
  export QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH="$root/testdata/preview-catalog/catalog.json"
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; opening the window on a virtual display (xvfb-run)"
  exec xvfb-run -a build/bin/quorvantide "$@"
fi
exec build/bin/quorvantide "$@"
