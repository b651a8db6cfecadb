#!/usr/bin/env python3
"""The README's run command, driven as a user drives it: through its console
and real clicks in its window.

Starts scripts/run.sh on a build (--build-dir, so that it neither sets up
nor builds) with a test machine in a folder of its own and no display, so
that the run opens its own virtual display (Xvfb). The test is a child
subreaper: every process of the run that outlives run.sh comes back to it.
Through the window (xdotool clicks at the boxes the window reports for the
page's elements) and the console:

  the program's own update offered at start and again by "Check for
  updates" (the machine's channel offers the next version), and
  "publish quorvantide 3.1.0" offered by the next check;
  Zevko installed after the computer's account files were renamed over;
  Open Zevko starts the editor's stand-in, which says so in the console;
  stop-node and start-node, the row CHECK STATUS and then CURRENT again;
  "publish zevko" offers 1.1.0, found by Zevko's "Check for updates" and
  installed; Uninstall Zevko removes it and ends the editor;
  Saxel installed, opened (its start says so in the console), its data laid
  in its ProgramData folder, and removed with its data;
  the program's update to 3.1.0 installed with Install Now: the window (the
  program installed on the machine, run as its desktop account) closes, the
  machine's real updater installs the release and starts it again, and the
  window of 3.1.0 says it was installed;
  "status" names what is installed; then Ctrl-C (SIGINT to run.sh's process
  group, as the terminal sends it).

Afterwards run.sh has ended with status 0, no process of the run is left
and the machine's installer records hold what "status" said.

  run_command_test.py --run <scripts/run.sh> --build <build folder> --artifacts <folder>
"""

import json
import os
import re
import shutil
import sys
import fcntl

import window_driver as driver
from run_command_driver import Run, end_run, left_processes, start_test
from window_driver import CHANGE_WAIT, START_WAIT, STEP_WAIT, Failure, log

driver.name_log("run-command")

LIST = '[data-catalog-shown="true"]'
APPS_TAB = '[data-tab="apps"]'
CHECK_PROGRAM = '[data-check-updates]'
DIALOG_TITLE = '#update-title'
DIALOG_TEXT = '#update-text'
DIALOG_BUTTONS = '.dialog-actions button'
ZEVKO_ROW = '[data-product="zevko"] button'
ZEVKO_BADGE = '[data-detail="zevko"] .badge-status'
ZEVKO_FACTS = '[data-detail="zevko"] .facts > div'
ZEVKO_INSTALL = '[data-detail="zevko"] [data-action="install-local"]'
ZEVKO_OPEN = '[data-detail="zevko"] [data-action="open-zevko"]'
ZEVKO_CHECK = '[data-detail="zevko"] [data-action="check-for-updates"]'
ZEVKO_UPDATE = '#detail-workspace .update-view [data-action="install-update"]'
ZEVKO_UNINSTALL = '[data-detail="zevko"] [data-action="uninstall-zevko"]'
ZEVKO_CONFIRM = '[data-removal-confirm]'
ZEVKO_RESULT = '#detail-workspace .result'
SAXEL_ROW = '[data-product="saxel"] button'
SAXEL_BADGE = '[data-detail="saxel"] .badge-status'
SAXEL_FACTS = '[data-detail="saxel"] .facts > div'
SAXEL_INSTALL = '[data-detail="saxel"] [data-action="install-app"]'
SAXEL_UNINSTALL = '[data-detail="saxel"] [data-action="uninstall-app"]'
SAXEL_OPEN = '[data-detail="saxel"] [data-action="open-app"]'
SAXEL_ALERTS = '[data-detail="saxel"] [role="alert"]'
PURGE = '[role="dialog"] [data-purge]'
CONFIRM = '[role="dialog"] [data-dialog-confirm]'
RAIL_VERSION = '.rail-version'
SELECTORS = [LIST, APPS_TAB, CHECK_PROGRAM, DIALOG_TITLE, DIALOG_TEXT, DIALOG_BUTTONS, ZEVKO_ROW, ZEVKO_BADGE,
             ZEVKO_FACTS, ZEVKO_INSTALL, ZEVKO_OPEN, ZEVKO_CHECK, ZEVKO_UPDATE, ZEVKO_UNINSTALL, ZEVKO_CONFIRM,
             ZEVKO_RESULT, SAXEL_ROW, SAXEL_BADGE, SAXEL_FACTS,
             SAXEL_INSTALL, SAXEL_UNINSTALL, SAXEL_OPEN, SAXEL_ALERTS, PURGE, CONFIRM, RAIL_VERSION]
# The download, the hand-over and the updater's whole run, to the window it
# starts again.
UPDATE_WAIT = 300


def choose(run, what, row, detail):
    """Clicks a product's row until its detail shows: a line of the list's
    status (the catalog's refresh waiting for a change to end) can come or
    go between the row's box seen at rest and the click, so a click that
    missed is given again."""
    for attempt in range(1, 4):
        run.click(what, row)
        try:
            return run.wait(f"the detail of {what}", STEP_WAIT, lambda r: r["elements"].get(detail))
        except Failure:
            if attempt == 3:
                raise
            log(f"the click on {what} selected nothing; again")


def offer_dismissed(run, how, version=r"\d+\.\d+\.\d+"):
    def says(record):
        text = run.texts(record, DIALOG_TEXT)
        return text and re.fullmatch(rf"Version {version} is ready to install\.", text[0])

    title = run.wait(f"the program's update offered {how}", CHANGE_WAIT,
                     lambda r: "Quorvantide update available" in run.texts(r, DIALOG_TITLE))
    if not says(run.last):
        # The check's answer may replace what the dialog showed a moment ago.
        try:
            run.wait(f"the offer of {version}", STEP_WAIT, says)
        except Failure:
            raise Failure(f"the offer says {run.texts(run.last, DIALOG_TEXT)}")
    text = run.texts(run.last, DIALOG_TEXT)
    log(f"the program's update offered {how}: {text[0]}")
    run.click("Later", DIALOG_BUTTONS, "Later")
    run.wait("the offer closed", STEP_WAIT, lambda r: not r["elements"].get(DIALOG_TITLE))
    return title


def zevko_shows(run, version):
    def shown(record):
        badge = run.texts(record, ZEVKO_BADGE)
        if badge and badge[0].startswith("ACTION NEEDED"):
            raise Failure(f"the Zevko change failed; the page showed {run.shown()}")
        return badge and badge[0].startswith("INSTALLED") and \
            driver.fact(run, record, ZEVKO_FACTS, "INSTALLED VERSION") == version
    return shown


def rewrite_account_files():
    """What useradd does to the computer's account files, under the lock it
    takes: a new copy renamed over each (here with the same lines), below
    the run's view of them."""
    with open("/etc/.pwd.lock", "a") as lock:
        fcntl.lockf(lock, fcntl.LOCK_EX)
        for name in ("/etc/passwd", "/etc/group"):
            copy = f"{name}.qv-run-command"
            shutil.copy2(name, copy)
            os.rename(copy, name)
    log("the computer's /etc/passwd and /etc/group were renamed over")


def zevko_badge(run, meta):
    def shown(record):
        badge = run.texts(record, ZEVKO_BADGE)
        return badge and badge[0].startswith("INSTALLED") and meta in badge[0]
    return shown


def work_zevko(run):
    choose(run, "Zevko's row", ZEVKO_ROW, ZEVKO_BADGE)
    # The account stays whatever the computer does to its account files.
    rewrite_account_files()
    run.click("Install", ZEVKO_INSTALL, "Install")
    run.wait("Zevko 1.0.0 installed", CHANGE_WAIT, zevko_shows(run, "1.0.0"))
    log("the page shows Zevko 1.0.0 installed")

    since = len(run.output())
    run.click("Open Zevko", ZEVKO_OPEN)
    run.said("that the editor started", r"^run: zevko editor: started, Zevko 1\.0\.0 \(process \d+\)$", since)
    log("the console says the editor started")

    # The node started again runs as the account it was installed for, and
    # answers as it did.
    run.type("stop-node", r"^run: .*node stopped.*$")
    run.click("Zevko's Check for updates", ZEVKO_CHECK)
    run.wait("Zevko INSTALLED · CHECK STATUS", CHANGE_WAIT, zevko_badge(run, "CHECK STATUS"))
    run.type("start-node", r"^run: .*node started.*$")
    run.click("Zevko's Check for updates", ZEVKO_CHECK)
    run.wait("Zevko INSTALLED · CURRENT", CHANGE_WAIT, zevko_badge(run, "CURRENT"))
    log("the row says Zevko is current after stop-node and start-node")

    run.type("publish zevko", r"^run: published zevko 1\.1\.0 \(generation 3\)$")
    run.click("Zevko's Check for updates", ZEVKO_CHECK)
    run.element("Install update", ZEVKO_UPDATE, seconds=CHANGE_WAIT)
    run.click("Install update", ZEVKO_UPDATE)
    run.wait("Zevko 1.1.0 installed", CHANGE_WAIT, zevko_shows(run, "1.1.0"))
    log("the page shows Zevko updated to 1.1.0")

    # Its removal leaves nothing of Zevko running: the editor opened before
    # the update ends with it.
    since = len(run.output())
    run.click("Uninstall Zevko", ZEVKO_UNINSTALL, "Uninstall Zevko")
    run.click("the confirmation's Uninstall Zevko", ZEVKO_CONFIRM, "Uninstall Zevko")

    def removed(record):
        result = run.texts(record, ZEVKO_RESULT)
        if result and result[0].startswith("Removal did not finish"):
            raise Failure(f"the Zevko removal failed; the page showed {run.shown()}")
        badge = run.texts(record, ZEVKO_BADGE)
        return result and result[0].startswith("Zevko was removed") and badge and badge[0].startswith("AVAILABLE")

    run.wait("Zevko removed", CHANGE_WAIT, removed)
    run.said("that the editor ended", r"^run: zevko editor: ended, as Zevko was removed \(process \d+\)$", since)
    status = run.type("status", r"^run: offered: .*$")
    if not re.search(r"^run: running: (?!.*Zevko)", status, re.MULTILINE) or \
            not re.search(r"^run: zevko service: not registered$", status, re.MULTILINE):
        raise Failure(f"something of Zevko is left after its removal: {status}")
    log("the page shows Zevko removed; neither its editor nor its node runs")


def work_saxel(run):
    machine = run.machine / "machine"
    data = machine / "var/lib/Ostrevale/Saxel"
    choose(run, "Saxel's row", SAXEL_ROW, SAXEL_BADGE)
    run.element("Saxel's Install", SAXEL_INSTALL, "Install", seconds=CHANGE_WAIT)
    run.click("Install", SAXEL_INSTALL, "Install")

    def installed(record):
        badge = run.texts(record, SAXEL_BADGE)
        if badge and badge[0].startswith("ACTION NEEDED"):
            raise Failure(f"the Saxel install failed; the page showed {run.shown()}")
        return badge and badge[0].startswith("INSTALLED") and \
            driver.fact(run, record, SAXEL_FACTS, "INSTALLED VERSION") == "1.0.0"

    run.wait("Saxel installed", CHANGE_WAIT, installed)
    log("the page shows Saxel 1.0.0 installed")
    # The stand-in app has no window: its start says so in the console.
    since = len(run.output())
    run.click("Open Saxel", SAXEL_OPEN)
    run.said("that Saxel started", r"^run: saxel: started, version 1\.0\.0 \(process \d+\)$", since)
    log("the console says Saxel started")
    (data / "cache").mkdir(parents=True, exist_ok=True)
    (data / "settings.json").write_text('{"theme":"dark"}\n')
    (data / "cache/index.bin").write_text("index")

    run.click("Uninstall Saxel", SAXEL_UNINSTALL, "Uninstall Saxel")
    run.click("Also remove Saxel data", PURGE)
    run.click("the dialog's Uninstall Saxel", CONFIRM, "Uninstall Saxel")

    def removed(record):
        alerts = [t for t in run.texts(record, SAXEL_ALERTS) if t]
        if alerts:
            raise Failure(f"the Saxel removal failed: {alerts}")
        badge = run.texts(record, SAXEL_BADGE)
        return badge and badge[0].startswith("AVAILABLE") and not record["elements"].get(CONFIRM)

    run.wait("Saxel removed", CHANGE_WAIT, removed)
    program = machine / "opt/Ostrevale/Saxel/saxel.exe"
    if data.exists() or program.exists():
        raise Failure(f"Saxel's program ({program.exists()}) or data ({driver.files_below(data)}) is left")
    log("the page shows Saxel removed; neither its program nor its data is left")


def update_the_program(run, version):
    """Install Now on the program's offer: the window closes, the machine's
    real updater installs the release and starts it again as the desktop
    account, and that window says so."""
    offered = rf"Version {re.escape(version)} is ready to install\."
    run.click("Check for updates", CHECK_PROGRAM, "Check for updates")
    run.wait(f"the offer of {version}", CHANGE_WAIT,
             lambda r: any(re.fullmatch(offered, t) for t in run.texts(r, DIALOG_TEXT)))
    run.click("Install Now", DIALOG_BUTTONS, "Install Now")
    success = f"Quorvantide {version} was installed successfully."
    run.wait(f"Quorvantide {version} started again by the updater", UPDATE_WAIT,
             lambda r: success in run.texts(r, DIALOG_TEXT) and f"Version {version}" in run.texts(r, RAIL_VERSION))
    log(f"the window came back on {version}: {success}")
    run.click("Close", DIALOG_BUTTONS, "Close")
    run.wait("the report closed", STEP_WAIT, lambda r: not r["elements"].get(DIALOG_TITLE))


def installed_products(machine):
    return sorted(f"{p['productName']} {p['version']}" for p in driver.product_records(machine / "machine"))


def work(run):
    run.said("that the console is ready", r"^run: ready; type help for the commands$", seconds=START_WAIT * 3)
    display = run.said("the virtual display", r"^run: no display; the window opens on a virtual \S+ display \((:\d+)\)$")
    os.environ["DISPLAY"] = display.group(1)
    run.wait("product list", START_WAIT, lambda r: r["elements"].get(LIST))
    help_text = run.type("help", r"^run: \(Ctrl-C or closing the window ends the run\)$")
    for command in ("help", "publish", "hold", "let-go", "stop-node", "start-node", "status"):
        if not re.search(rf"^run: {command}\b", help_text, re.MULTILINE):
            raise Failure(f"help does not list {command}")

    offer_dismissed(run, "at start")
    run.click("Check for updates", CHECK_PROGRAM, "Check for updates")
    offer_dismissed(run, "by Check for updates")
    # A version named in the console: the test machine's build of it.
    published = run.type("publish quorvantide 3.1.0", r"^run: published quorvantide 3\.1\.0$")
    # Building the version's package takes its time, and the console says so first.
    if not re.match(r"run: building and signing the package of quorvantide 3\.1\.0\n", published):
        raise Failure(f"the console did not say first that it builds the package: {published}")
    run.click("Check for updates", CHECK_PROGRAM, "Check for updates")
    offer_dismissed(run, "once published", version=r"3\.1\.0")
    if not run.last["elements"].get(ZEVKO_ROW):
        run.click("the Apps tab", APPS_TAB)
    work_zevko(run)
    work_saxel(run)
    update_the_program(run, "3.1.0")

    status = run.type("status", r"^run: offered: .*$")
    installed = re.search(r"^run: installed: (.*)$", status, re.MULTILINE)
    said = sorted(installed.group(1).split(", ")) if installed else None
    log(f"status says installed: {said}")
    if said != installed_products(run.machine):
        raise Failure(f"status says {said} installed, the machine records {installed_products(run.machine)}")
    if said != ["Quorvantide 3.1.0"]:
        raise Failure(f"status names {said} installed, not Quorvantide 3.1.0 alone")
    return said


def check_machine_kept(machine, said):
    """The machine's folder after the run: kept, with what status said is
    installed."""
    if installed_products(machine) != said:
        return Failure(f"after the run the machine records {installed_products(machine)}, status said {said}")
    return None


def main():
    started = start_test("qv-run-command-")
    if started is None:
        return 1
    args, folder = started
    run = Run(args, folder, selectors=SELECTORS)
    failure = None
    said = None
    try:
        said = work(run)
    except Failure as f:
        failure = f
    finally:
        status = end_run(run)
        if status is None:
            failure = failure or Failure("run.sh did not end after Ctrl-C")
        sys.stdout.write(run.output())
    if failure is None and status != 0:
        failure = Failure(f"run.sh ended with status {status}")
    left = left_processes()
    if failure is None and left:
        failure = Failure(f"processes of the run are left: {left}")
    # The run's log, window log and last picture are in the artifacts; the
    # machine goes, as every process of the run has ended.
    if failure is None:
        failure = check_machine_kept(run.machine, said)
    shutil.rmtree(folder, ignore_errors=True)
    if failure is not None:
        log(f"FAILED: {failure}")
        return 1
    log("drove the run command through its console and window; nothing of the run is left")
    return 0


if __name__ == "__main__":
    sys.exit(main())
