#!/usr/bin/env python3
"""Saxel installed and then removed with its data in the real window, by
real pointer clicks.

Runs quorvantide-window-testbed on a virtual display (Xvfb) on a test
machine, as zevko_row_test.py does (the same private home, display and
clicks through xdotool at the boxes the window reports, under
outlive_check), and works Saxel's row:

  Saxel's row, then Install: the installer stand-in records Saxel 1.0.0 and
  its program lies in Program Files; the page shows it installed;
  Saxel's data is put in its ProgramData folder and the installed app
  reports a storage location of its own (its backups);
  Uninstall Saxel, then the dialog's "Also remove Saxel data" and its
  Uninstall Saxel: the elevated helper (the build's program installed on
  the machine) removes the product and the ProgramData folder; the storage
  location stays, and the page offers the install again with no alert.

Pictures of the window and the window's log go to the artifacts folder.

  saxel_removal_test.py --testbed <program> --outlive-check <program>
                        --preview-catalog <catalog.json> --artifacts <folder>
"""

import json
import sys

import window_driver as driver
from window_driver import CHANGE_WAIT, START_WAIT, STEP_WAIT, Failure, files_below, log

driver.name_log("saxel-removal")

LIST = '[data-catalog-shown="true"]'
APPS_TAB = '[data-tab="apps"]'
ROW = '[data-product="saxel"] button'
BADGE = '[data-detail="saxel"] .badge-status'
FACTS = '[data-detail="saxel"] .facts > div'
INSTALL = '[data-detail="saxel"] [data-action="install-app"]'
UNINSTALL = '[data-detail="saxel"] [data-action="uninstall-app"]'
PURGE = '[role="dialog"] [data-purge]'
HINT = '#app-removal-hint'
CONFIRM = '[role="dialog"] [data-dialog-confirm]'
ALERTS = '[data-detail="saxel"] [role="alert"]'
SELECTORS = [LIST, APPS_TAB, ROW, BADGE, FACTS, INSTALL, UNINSTALL, PURGE, HINT, CONFIRM, ALERTS]

class Window(driver.TestbedWindow):
    """The testbed's window with Saxel's elements, and its commands."""

    def __init__(self, args):
        super().__init__(args, SELECTORS, "window-saxel-removal.log")


def fact(window, record, label):
    return driver.fact(window, record, FACTS, label)


def saxel_products(machine):
    return [p for p in driver.product_records(machine / "machine") if p.get("productName") == "Saxel"]


def work_the_row(window):
    machine = window.machine / "machine"
    program = machine / "opt/Ostrevale/Saxel/saxel.exe"
    data = machine / "var/lib/Ostrevale/Saxel"
    backups = window.home / "backups/Saxel"

    window.wait("product list", START_WAIT, lambda r: r["elements"].get(LIST))
    window.wait("tabs", STEP_WAIT, lambda r: r["elements"].get(APPS_TAB))
    if not window.last["elements"].get(ROW):
        window.click("the Apps tab", APPS_TAB)
    window.click("Saxel's row", ROW)
    window.element("Saxel's Install button", INSTALL, "Install", seconds=CHANGE_WAIT)
    window.picture("window-saxel-removal-before.png")

    window.click("Install", INSTALL, "Install")

    def installed(record):
        badge = window.texts(record, BADGE)
        if badge and badge[0].startswith("ACTION NEEDED"):
            raise Failure(f"the install failed; the page showed {window.shown()}")
        return badge and badge[0].startswith("INSTALLED") and fact(window, record, "INSTALLED VERSION") == "1.0.0" \
            and record["elements"].get(UNINSTALL)

    window.wait("Saxel installed", CHANGE_WAIT, installed)
    log(f"the page shows Saxel installed: {window.texts(window.last, BADGE)[0]}")
    products = saxel_products(window.machine)
    if len(products) != 1 or products[0]["version"] != "1.0.0" or not program.is_file():
        raise Failure(f"the installer recorded {products}; {program} exists: {program.is_file()}")
    window.picture("window-saxel-removal-installed.png")

    # Saxel's data, and the backups in the storage location it reports.
    (data / "cache").mkdir(parents=True, exist_ok=True)
    (data / "settings.json").write_text('{"theme":"dark"}\n')
    (data / "cache/index.bin").write_text("index")
    backups.mkdir(parents=True)
    (backups / "backup-1.sxb").write_text("backup")
    window.command("app-fixture saxel " + json.dumps({"storage_location": str(backups)}), "saxel fixture written")

    window.click("Uninstall Saxel", UNINSTALL, "Uninstall Saxel")
    window.element("the removal dialog's Uninstall Saxel", CONFIRM, "Uninstall Saxel")
    window.click("Also remove Saxel data", PURGE)
    window.wait("the data checkbox checked", STEP_WAIT, lambda r: any(
        t.startswith("Saxel data stored on this PC is removed and cannot be recovered.") for t in window.texts(r, HINT)))
    window.picture("window-saxel-removal-dialog.png")
    window.click("the dialog's Uninstall Saxel", CONFIRM, "Uninstall Saxel")

    def removed(record):
        alerts = [t for t in window.texts(record, ALERTS) if t]
        if alerts:
            raise Failure(f"the removal failed: {alerts}")
        badge = window.texts(record, BADGE)
        return badge and badge[0].startswith("AVAILABLE") and fact(window, record, "INSTALLED VERSION") == "NOT INSTALLED" \
            and record["elements"].get(INSTALL) and not record["elements"].get(CONFIRM)

    window.wait("Saxel removed", CHANGE_WAIT, removed)
    log(f"the page shows Saxel removed: {window.texts(window.last, BADGE)[0]}")
    if saxel_products(window.machine):
        raise Failure(f"the installer still records {saxel_products(window.machine)}")
    if program.exists():
        raise Failure(f"{program} is still installed")
    if data.exists():
        raise Failure(f"Saxel's ProgramData folder is left: {files_below(data)}")
    if files_below(backups) != ["backup-1.sxb"]:
        raise Failure(f"the storage location holds {files_below(backups)}")
    log("the machine holds no Saxel product, program or data; its backups are kept")
    window.picture("window-saxel-removal-removed.png")


def check_log(path):
    """One install and one removal, each answered, and no failure logged."""
    text = path.read_text(errors="replace")
    for method in ("producthub.AppHub.InstallApp", "producthub.AppHub.UninstallApp"):
        count = text.count(f"/internal/{method} answered 200")
        if count != 1:
            raise Failure(f"the log shows {count} answered {method} calls, not one")
    if "saxel package removal failed" in text:
        raise Failure("the log shows a failed removal")


def main():
    args = driver.testbed_arguments()
    if not args.inside:
        # As root the helper is elevated without a prompt.
        return driver.run_testbed_outside(__file__, args, "qv-saxel-removal-", unset=("QUORVANTIDE_PKEXEC",))
    return driver.run_testbed_inside(Window(args), work_the_row, check_log,
                                     "installed Saxel and removed it with its data from its row in the window")


if __name__ == "__main__":
    sys.exit(main())
