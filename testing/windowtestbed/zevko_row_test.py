#!/usr/bin/env python3
"""The Zevko row worked in the real window with real input events.

Opens the window of quorvantide-window-testbed on a virtual display (Xvfb)
on a test machine, on the repository's preview product catalog, with a
private home and every per-user file of the program in it, under
outlive_check (no process the window started may outlive it). Then it works
the page as a user would, with pointer clicks and key presses that xdotool
sends through the X server, aimed at the boxes the window reports for the
page's elements:

  Zevko's row, then Install: the installer stand-in records the product, its
  files lie in Program Files, the node runs as the Zevko service, and the
  page shows Zevko installed at 1.0.0;
  Uninstall Zevko, then Tab from the focused Cancel to the confirmation's
  Uninstall Zevko and Return: no product record, file, service or node is
  left, and the page shows the removal and offers the install again.

Pictures of the window before, installed and removed, and the window's log,
go to the artifacts folder.

  zevko_row_test.py --testbed <program> --outlive-check <program>
                    --preview-catalog <catalog.json> --artifacts <folder>
"""

import json
import sys
from pathlib import Path

import window_driver as driver
from window_driver import CHANGE_WAIT, START_WAIT, STEP_WAIT, Failure, files_below, log, running

driver.name_log("zevko-row")

# The page's elements the test looks at (frontend/src/components).
LIST = '[data-catalog-shown="true"]'
APPS_TAB = '[data-tab="apps"]'
ROW = '[data-product="zevko"] button'
DETAIL = '[data-detail="zevko"]'
BADGE = '[data-detail="zevko"] .badge-status'
FACTS = '[data-detail="zevko"] .facts > div'
INSTALL = '[data-detail="zevko"] [data-action="install-local"]'
OPEN = '[data-detail="zevko"] [data-action="open-zevko"]'
UNINSTALL = '[data-detail="zevko"] [data-action="uninstall-zevko"]'
PROGRESS = '[data-progress]'
CONFIRM = '[data-removal-confirm]'
CANCEL = '[data-removal-cancel]'
RESULT = '#detail-workspace .result'
ALERTS = '[role="alert"]'
SELECTORS = [LIST, APPS_TAB, ROW, DETAIL, BADGE, FACTS, INSTALL, OPEN, UNINSTALL, PROGRESS, CONFIRM, CANCEL,
             RESULT, ALERTS]

class Window(driver.TestbedWindow):
    """The testbed's window with Zevko's elements."""

    def __init__(self, args):
        super().__init__(args, SELECTORS, "window-zevko-row.log")


# --- What the machine holds. ---

def product_records(machine):
    return driver.product_records(machine / "machine")


def service_records(machine):
    return [json.loads(p.read_text()) for p in sorted(machine.glob("machine/var/lib/**/services/*.json"))]


def fact(window, record, label):
    return driver.fact(window, record, FACTS, label)


def check_installed(window):
    machine = window.machine
    products = product_records(machine)
    if len(products) != 1 or products[0]["productName"] != "Zevko" or products[0]["version"] != "1.0.0":
        raise Failure(f"the installer recorded {products}, not Zevko 1.0.0")
    zevko = machine / "machine/opt/Ostrevale/Zevko"
    if files_below(zevko) != ["node.json", "zevko-node.exe"]:
        raise Failure(f"Zevko's folder holds {files_below(zevko)}")
    missing = [f for f in products[0]["files"] if not Path(f).is_file()]
    if missing:
        raise Failure(f"files the installer recorded are missing: {missing}")
    services = service_records(machine)
    if len(services) != 1:
        raise Failure(f"the service manager holds {services}, not the one Zevko service")
    service = services[0]
    if service["binary_path"] != str(zevko / "zevko-node.exe") or not running(service["process_id"]):
        raise Failure(f"the Zevko service does not run the installed node: {service}")
    log(f"the machine holds Zevko 1.0.0 and runs its node (process {service['process_id']})")
    return service["process_id"]


def check_removed(machine, node):
    products = product_records(machine)
    if products:
        raise Failure(f"the installer still records {products}")
    # The program's own installation, which the testbed lays out, stays.
    left = [f for f in files_below(machine / "machine/opt") if not f.startswith("Ostrevale/Quorvantide/")]
    if left:
        raise Failure(f"files are left in Program Files: {left}")
    services = service_records(machine)
    if services:
        raise Failure(f"the service manager still holds {services}")
    if running(node):
        raise Failure(f"the node (process {node}) still runs")
    log("the machine holds no trace of Zevko")


def work_the_row(window):
    window.wait("product list", START_WAIT, lambda r: r["elements"].get(LIST))
    log("the page shows the product list")
    if not window.wait("tabs", STEP_WAIT, lambda r: r["elements"].get(APPS_TAB)):
        raise Failure("no Apps tab")
    if not window.last["elements"].get(ROW):
        window.click("the Apps tab", APPS_TAB)
    window.click("Zevko's row", ROW)
    window.element("Zevko's Install button", INSTALL, "Install")
    window.picture("window-zevko-row-before.png")

    window.click("Install", INSTALL, "Install")

    def installed(record):
        badge = window.texts(record, BADGE)
        if badge and badge[0].startswith("ACTION NEEDED"):
            raise Failure(f"the install failed; the page showed {window.shown()}")
        return badge and badge[0].startswith("INSTALLED") and fact(window, record, "INSTALLED VERSION") == "1.0.0" \
            and record["elements"].get(OPEN)

    window.wait("install started", STEP_WAIT,
                lambda r: r["elements"].get(PROGRESS) or installed(r)
                or any(t.startswith("INSTALLING") for t in window.texts(r, BADGE)))
    log("the install runs")
    window.wait("Zevko installed", CHANGE_WAIT, installed)
    log(f"the page shows Zevko installed: {window.texts(window.last, BADGE)[0]}")
    node = check_installed(window)
    window.picture("window-zevko-row-installed.png")

    window.click("Uninstall Zevko", UNINSTALL, "Uninstall Zevko")
    window.element("the removal confirmation", CONFIRM, "Uninstall Zevko")
    if not any(e["focused"] for e in window.last["elements"].get(CANCEL) or []):
        window.wait("the confirmation's Cancel focused", STEP_WAIT,
                    lambda r: any(e["focused"] for e in r["elements"].get(CANCEL) or []))
    # The confirmation by keyboard: from Cancel, Tab moves to Uninstall
    # Zevko, and Return presses it.
    window.key("Tab")
    window.wait("the confirmation's Uninstall Zevko focused", STEP_WAIT,
                lambda r: any(e["focused"] for e in r["elements"].get(CONFIRM) or []))
    window.key("Return")

    def removed(record):
        result = window.texts(record, RESULT)
        if result and result[0].startswith("Removal did not finish"):
            raise Failure(f"the removal failed; the page showed {window.shown()}")
        badge = window.texts(record, BADGE)
        return result and result[0].startswith("Zevko was removed") and badge and badge[0].startswith("AVAILABLE") \
            and record["elements"].get(INSTALL)

    window.wait("Zevko removed", CHANGE_WAIT, removed)
    log(f"the page shows the removal: {window.texts(window.last, RESULT)[0]}")
    check_removed(window.machine, node)
    window.picture("window-zevko-row-removed.png")


def check_log(path):
    text = path.read_text(errors="replace")
    for method in ("producthub.Service.StartInstall", "producthub.Service.StartUninstall"):
        if f"/internal/{method} answered 200" not in text:
            raise Failure(f"the log shows no answered {method} call")


def main():
    args = driver.testbed_arguments()
    if not args.inside:
        return driver.run_testbed_outside(__file__, args, "qv-zevko-row-")
    return driver.run_testbed_inside(Window(args), work_the_row, check_log,
                                     "installed and removed Zevko from its row in the window")


if __name__ == "__main__":
    sys.exit(main())
