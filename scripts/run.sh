#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the program and opens its window
# on a test machine of this computer, where every action of the window does
# its job: the release server and catalog host on 127.0.0.1 over HTTPS
# (with the build's own test authority and keys), the installer stand-ins,
# the repository's preview product catalog (testdata/preview-catalog) served
# signed by that catalog host, Zevko, Saxel and Corvinel 1.0.0 on their
# signed channels and the program's own channel offering its next version. The terminal is the console of the
# machine (type help). Ctrl-C or closing the window ends the program, the
# node, the servers and the virtual display; the machine's folder is kept for
# the next run.
#
#   scripts/run.sh [--fresh] [--machine <folder>] [--build-dir <folder>] [-- <testbed options>]
#   scripts/run.sh --published [--build-dir <folder>] [<program options>]
#
# --fresh starts the machine over. --machine names its folder (default
# build/try-machine). --build-dir runs an existing build of the window
# testbed (with --published, of the program) without setting up or building
# (as the tests do). --published is the program as shipped, on its built-in
# servers, with the preview catalog. Without a display the window opens on a virtual one (Xvfb) with
# room for it, and a picture of the window is saved and refreshed.
set -euo pipefail
started_in=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# A folder named on the command line, from where the command was given.
from_start() { case "$1" in /*) echo "$1" ;; *) echo "$started_in/$1" ;; esac; }

# A virtual display of its own session, so that Ctrl-C in the terminal
# reaches the window first and the display goes only after it; nothing of
# it is left after the run (end_display), nor after this script was killed
# (its death signal).
xvfb=
start_display() {
  exec {displayfd}<> <(:)
  setsid setpriv --pdeathsig TERM -- Xvfb -displayfd "$displayfd" -screen 0 1920x1080x24 -nolisten tcp >>"$1" 2>&1 &
  xvfb=$!
  read -r -t 30 -u "$displayfd" number || { cat "$1" >&2; echo "run: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$number
}
end_display() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
}

if [ "${1:-}" = "--published" ]; then
  shift
  build=$root/build
  if [ "${1:-}" = "--build-dir" ] && [ $# -ge 2 ]; then
    build=$(from_start "$2")
    shift 2
  else
    scripts/setup.sh
    scripts/build.sh build --target quorvantide
  fi
  preview="$root/testdata/preview-catalog/catalog.json"
  export QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH="$preview"
  echo "run: the program as shipped, on its built-in servers"
  echo "run: the maker's servers do not serve this build: installs and update checks cannot work here (scripts/run.sh without --published runs the test machine, where they do)"
  echo "run: the window shows the preview product catalog $preview"
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    picture="$build/window.png"
    rm -f "$picture"
    export QUORVANTIDE_WINDOW_PICTURE="$picture"
    trap end_display EXIT
    start_display "$build/xvfb.log"
    echo "run: no display; the window opens on a virtual 1920x1080 display ($DISPLAY)"
    echo "run: a picture of the window is saved to $picture and refreshed every two seconds"
    echo "run: press Ctrl-C to stop"
    status=0
    "$build/bin/quorvantide" "$@" || status=$?
    exit "$status"
  fi
  echo "run: close the window to stop"
  exec "$build/bin/quorvantide" "$@"
fi

fresh=
machine=
build=
while [ $# -gt 0 ]; do
  case "$1" in
    --fresh) fresh=1; shift ;;
    --machine) machine=$(from_start "$2"); shift 2 ;;
    --build-dir) build=$(from_start "$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "usage: scripts/run.sh [--fresh] [--machine <folder>] [--build-dir <folder>] [-- <testbed options>]" >&2
       echo "       scripts/run.sh --published [--build-dir <folder>] [<program options>]" >&2
       exit 2 ;;
  esac
done

# The installer stand-ins install into the machine's Program Files as root,
# as Windows Installer runs elevated.
if [ "$(id -u)" -ne 0 ]; then
  echo "run: the test machine installs as root; asking sudo"
  # Root reaches the user's display through the user's X authority file.
  if [ -n "${DISPLAY:-}" ]; then export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}; fi
  exec sudo --preserve-env=DISPLAY,XAUTHORITY "$root/scripts/run.sh" ${fresh:+--fresh} ${machine:+--machine "$machine"} \
    ${build:+--build-dir "$build"} -- "$@"
fi

if [ -z "$build" ]; then
  scripts/setup.sh
  build=$root/build
  scripts/build.sh build --target quorvantide-window-testbed
fi
testbed=$build/tests/quorvantide-window-testbed
# Nothing is written, changed or followed in the machine's folder before
# the testbed proved it root's alone from "/" down, as the programs elevated
# on the machine take their machine, or made it so without following
# anything; it makes there the files this script writes to. Status 3: a
# folder on the way is open to another account.
make_machine() {
  "$testbed" --make-machine-folder "$1" ${fresh:+--fresh}
}
if [ -n "$machine" ]; then
  machine=$(make_machine "$machine")
else
  # A clone in a home folder: the machine lies where root alone can change
  # it. Another account's folder at that name is refused, never reused.
  made=0
  machine=$(make_machine "$root/build/try-machine" 2>/dev/null) || made=$?
  if [ "$made" -eq 3 ]; then
    made=0
    machine=$(make_machine /var/tmp/quorvantide-try-machine) || made=$?
    if [ "$made" -ne 0 ] && [ "$made" -ne 4 ]; then
      echo "run: the clone lies in a home folder, and /var/tmp/quorvantide-try-machine, where its machine goes then, cannot be taken (another account may have made it); give the machine a folder of its own with --machine <folder> (below one that only root can change)" >&2
    fi
    [ "$made" -eq 0 ] || exit "$made"
  elif [ "$made" -ne 0 ]; then
    make_machine "$root/build/try-machine" >/dev/null || exit
  fi
fi

# The machine's catalog, which its catalog host serves signed: the preview
# catalog with Corvinel released, managed as Saxel is (its channel is on the
# machine's release server too), beside the preview catalog's images.
ln -sfn "$root/testdata/preview-catalog/assets" "$machine/catalog/assets"
python3 - "$root/testdata/preview-catalog/catalog.json" >>"$machine/catalog/catalog.json" <<'PY'
import json, sys
preview = json.load(open(sys.argv[1]))
saxel = next(p for p in preview["products"] if p["app"] == "saxel")
products = []
for p in preview["products"]:
    if p["app"] == "corvinel":
        actions = [dict(a, label=a["label"].replace("Saxel", "Corvinel")) for a in saxel["actions"]
                   if a["kind"] == "managed"]
        p = dict(p, lifecycle="available", required_capabilities=saxel["required_capabilities"], actions=actions,
                 details=[{"type": "paragraph", "text": p["summary"]}])
    products.append(p)
json.dump(dict(preview, products=products), sys.stdout, indent=2)
PY

# Every per-user file of the program lies in the machine's folder (as root
# the user folders ignore the XDG variables, so each has its own variable).
home=$machine/home
config=$home/config/Quorvantide
export XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/runtime
export QUORVANTIDE_PRODUCT_CATALOG_PATH=$config/product-catalog
export QUORVANTIDE_JOURNEY_STATE_PATH=$config/onboarding.json
export QUORVANTIDE_INSTALL_RECEIPT_PATH=$config/zevko-install-receipt.json
export QUORVANTIDE_CATALOG_CHECK_PATH=$config/catalog-check.json
unset CONTROL_READ_SOCKET_PATH QUORVANTIDE_WINDOW_SMOKE_SNAPSHOT QUORVANTIDE_WINDOW_SMOKE_SELECTOR \
  QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH

cleanup() {
  # The machine's desktop account exists for its runs alone: nothing of it
  # outlives the run, also where the testbed could not end it; an id that
  # another run holds by now is that run's.
  "$testbed" --end-account "$machine" || true
  end_display
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  start_display "$machine/xvfb.log"
  picture=$machine/window.png
  rm -f "$picture"
  export QUORVANTIDE_WINDOW_PICTURE=$picture
  echo "run: no display; the window opens on a virtual 1920x1080 display ($DISPLAY)"
  echo "run: a picture of the window is saved to $picture and refreshed"
fi

echo "run: the test machine's folder is $machine (kept for the next run; --fresh starts over)"
echo "run: its servers are local stand-ins on 127.0.0.1, not the maker's"
echo "run: the window's log goes to $machine/window.log"
echo "run: starting the test machine (the first start builds and signs its packages)"
status=0
# The testbed ends the run when this script ends, however it ends.
"$testbed" --machine "$machine" --console --account --catalog "$machine/catalog/catalog.json" --leader $$ "$@" \
  2>>"$machine/window.log" ||
  status=$?
if [ "$status" -ne 0 ]; then
  tail -n 20 "$machine/window.log" >&2
  echo "run: the window ended with status $status" >&2
fi
echo "run: ended; the machine's folder $machine is kept"
exit "$status"
