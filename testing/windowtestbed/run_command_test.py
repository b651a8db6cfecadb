#!/usr/bin/env python3
"""The README's run command, driven as a user drives it: through its console
and real clicks in its window.

Starts scripts/run.sh on a build (--build-dir, so that it neither sets up
nor builds) with a test machine in a folder of its own and no display, so
that the run opens its own virtual display (Xvfb). The test is a child
subreaper: every process of the run that outlives run.sh comes back to it.
Through the window (xdotool clicks at the boxes the window reports for the
page's elements) and the console, two runs on the same machine, as a user
tries it one day and again the next.

The first run, on a new machine:
  the program's own update offered at start and again by "Check for
  updates" (the machine's channel offers the next version);
  Zevko installed after the computer's account files were renamed over;
  "status" names it and its node; Open Zevko starts the editor's
  stand-in, which says so in the console; stop-node and start-node, the
  row CHECK STATUS and then CURRENT again; then Ctrl-C, and nothing of the
  run is left.

The second run, on the machine the first one kept:
  Zevko's node started with the machine, under the desktop account it was
  installed for, and the row CURRENT from the start; Open Zevko; stop-node
  and start-node, the row CHECK STATUS and then CURRENT again; "publish
  zevko" offers 1.1.0, found by Zevko's "Check for updates" and installed;
  Uninstall Zevko removes it and ends the editor;
  Saxel installed, opened (its start says so in the console), its data laid
  in its ProgramData folder, and removed with its data;
  "publish quorvantide 3.1.0" with a "Check for updates" while its package
  is built: that check offers 3.1.0, never the version before as if
  nothing were published;
  the program's update to 3.1.0 installed with Install Now: the window (the
  program installed on the machine, run as its desktop account) closes, the
  machine's real updater installs the release and starts it again, and the
  window of 3.1.0 says it was installed;
  "status" names what is installed; then Ctrl-C (SIGINT to run.sh's process
  group, as the terminal sends it).

Both runs go on beside a churn of short-lived processes (a busy computer);
with the node stopped on the kept machine, another account tries to take
Zevko's pipe name (a live listener, a stale socket, a socket bound and never
listening), and start-node gives the node its pipe or says why not, status
naming a running service only when its process listens there.

After each run run.sh has ended with status 0 and no process of the run is
left; after the second the machine's installer records hold what "status"
said.

  run_command_test.py --run <scripts/run.sh> --build <build folder> --artifacts <folder>
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import fcntl
from pathlib import Path

import window_driver as driver
from run_command_driver import Churn, Run, end_run, left_processes, start_test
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


def status_of(run):
    """The console's status. A program of the machine is named by the path
    it was installed at, also once another product was installed or
    removed beside it."""
    status = run.type("status", r"^run: offered: .*$")
    running = re.search(r"^run: running: (.*)$", status, re.MULTILINE)
    if not running:
        raise Failure(f"status names nothing running: {status}")
    if running.group(1) != "nothing":
        for program in running.group(1).split(", "):
            if not re.fullmatch(r"Ostrevale/[\w./-]+ \(process \d+\)", program) or "/." in program:
                raise Failure(f"status names a running program by no installed path: {program}")
    return status


# An account of the test's own, outside the range the runs take theirs from.
OTHER = 46914
# What another account leaves at Zevko's pipe name, run as that account: it
# says "taken" once the name is its own (and, for a holder, keeps it until
# its standard input closes), or "refused" with the reason.
TAKERS = {
    "a live listener": "s.bind(path); s.listen(); print('taken', flush=True); sys.stdin.read()",
    "a stale socket": "s.bind(path); s.listen(); s.close(); print('taken', flush=True)",
    "a socket bound and never listening": "s.bind(path); print('taken', flush=True); sys.stdin.read()",
}


def take_the_pipe_name(path, how):
    # The machine's path is longer than a socket address holds: named
    # through a descriptor of its folder, as the node names it.
    script = ("import os, socket, sys\nfolder = os.open(os.path.dirname(sys.argv[1]), os.O_PATH)\n"
              "path = f'/proc/self/fd/{folder}/' + os.path.basename(sys.argv[1])\n"
              "s = socket.socket(socket.AF_UNIX)\ntry:\n    "
              + TAKERS[how].replace("; ", "\n    ") +
              "\nexcept OSError as e:\n    print('refused', e, flush=True)\n")
    taker = subprocess.Popen(["setpriv", f"--reuid={OTHER}", f"--regid={OTHER}", "--clear-groups", "--",
                              sys.executable, "-c", script, str(path)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    said = taker.stdout.readline().strip()
    return taker, said


def listener_of(path):
    """The process that listens on the socket at path, as the kernel
    recorded it (SO_PEERCRED of a connection); None when none listens."""
    folder = os.open(path.parent, os.O_PATH)
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(2)
        try:
            s.connect(f"/proc/self/fd/{folder}/{path.name}")
        except OSError as e:
            log(f"no listener at {path}: {e}")
            return None
        finally:
            os.close(folder)
        pid, _, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
        return pid


def node_of_status(run):
    found = re.search(r"^run: zevko service: (.*)$", status_of(run), re.MULTILINE)
    return found.group(1) if found else None


def others_take_the_pipe_name(run):
    """With the node stopped, another account takes Zevko's pipe name in
    each way it could: start-node gives the node its pipe, or says why not;
    status names a running service only when the service's own process
    listens there."""
    pipe = run.machine / "machine/var/lib/quorvantide-machine/pipes/Ostrevale-Zevko-control-read.sock"
    for how in TAKERS:
        taker, said = take_the_pipe_name(pipe, how)
        log(f"another account takes Zevko's pipe name with {how}: {said}")
        try:
            answer = run.type("start-node", r"^run: .*node (started|not started: .*)$")
            service = node_of_status(run)
            if re.search(r"^run: node started$", answer, re.MULTILINE):
                running = re.fullmatch(r"running \(process (\d+)\)", service or "")
                listener = listener_of(pipe)
                if not running or listener != int(running.group(1)):
                    raise Failure(f"with {how} at the pipe, the console said node started and status says {service}, "
                                  f"but process {listener} listens on Zevko's pipe")
                log(f"with {how} tried, the node (process {listener}) has its pipe")
            elif service and service.startswith("running"):
                raise Failure(f"with {how} at the pipe, the node did not start and status says {service}")
            else:
                log(f"with {how} at the pipe, the console says why the node did not start: {answer.strip()}")
        finally:
            taker.stdin.close()
            taker.wait()
        run.type("stop-node", r"^run: .*node stopped.*$")
        if pipe.exists() and not pipe.is_dir():
            pipe.unlink()


def zevko_node_stopped_and_started(run, others=False):
    """Try it step 2: the node gone, the row says so; the node started
    again, as the account it was installed for, the row is current."""
    run.type("stop-node", r"^run: .*node stopped.*$")
    run.click("Zevko's Check for updates", ZEVKO_CHECK)
    run.wait("Zevko INSTALLED · CHECK STATUS", CHANGE_WAIT, zevko_badge(run, "CHECK STATUS"))
    if others:
        others_take_the_pipe_name(run)
    run.type("start-node", r"^run: .*node started.*$")
    run.click("Zevko's Check for updates", ZEVKO_CHECK)
    run.wait("Zevko INSTALLED · CURRENT", CHANGE_WAIT, zevko_badge(run, "CURRENT"))
    log("the row says Zevko is current after stop-node and start-node")


def open_zevko(run):
    since = len(run.output())
    run.click("Open Zevko", ZEVKO_OPEN)
    run.said("that the editor started", r"^run: zevko editor: started, Zevko 1\.0\.0 \(process \d+\)$", since)
    log("the console says the editor started")


def install_zevko(run):
    """Try it step 1."""
    choose(run, "Zevko's row", ZEVKO_ROW, ZEVKO_BADGE)
    # The account stays whatever the computer does to its account files.
    rewrite_account_files()
    run.click("Install", ZEVKO_INSTALL, "Install")
    run.wait("Zevko 1.0.0 installed", CHANGE_WAIT, zevko_shows(run, "1.0.0"))
    log("the page shows Zevko 1.0.0 installed")
    status = status_of(run)
    if not re.search(r"^run: installed: .*\bZevko 1\.0\.0\b", status, re.MULTILINE) or \
            not re.search(r"^run: zevko service: running \(process \d+\)$", status, re.MULTILINE):
        raise Failure(f"status does not name Zevko 1.0.0 installed and its node running: {status}")
    open_zevko(run)
    zevko_node_stopped_and_started(run)


def node_runs_as(run, uid):
    """The Zevko service runs, as the account uid."""
    status = status_of(run)
    node = re.search(r"^run: zevko service: running \(process (\d+)\)$", status, re.MULTILINE)
    if not node:
        raise Failure(f"the Zevko service does not run: {status}")
    try:
        status_lines = Path(f"/proc/{node.group(1)}/status").read_text().splitlines()
    except OSError:  # it ended meanwhile
        status_lines = []
    uids = next((line.split()[1:] for line in status_lines if line.startswith("Uid:")), None)
    if uids != [str(uid)] * 4:
        raise Failure(f"the Zevko node (process {node.group(1)}) runs as {uids}, not as the desktop account {uid}")
    log(f"the Zevko node (process {node.group(1)}) runs as the desktop account {uid}")


def work_zevko_again(run):
    """Try it steps 2 to 4 on the kept machine, where the first run
    installed Zevko."""
    choose(run, "Zevko's row", ZEVKO_ROW, ZEVKO_BADGE)
    run.wait("Zevko INSTALLED · CURRENT", CHANGE_WAIT, zevko_badge(run, "CURRENT"))
    if driver.fact(run, run.last, ZEVKO_FACTS, "INSTALLED VERSION") != "1.0.0":
        raise Failure(f"the kept machine's Zevko is not 1.0.0: {run.shown()}")
    log("the row says Zevko 1.0.0 is current at the second run's start")
    open_zevko(run)
    zevko_node_stopped_and_started(run, others=True)

    # The console keeps the channel's generation across the runs.
    run.type("publish zevko", r"^run: published zevko 1\.1\.0 \(generation 4\)$")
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
    status = status_of(run)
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


def program_offered_once_built(run, version):
    """publish quorvantide <version> takes a while, building the version's
    package: a Check for updates meanwhile waits for the publication and
    offers that version. Where the check gives up first, it says it could
    not check, and its Retry finds the version; it never offers the version
    before as the latest."""
    since = run.send(f"publish quorvantide {version}")
    run.said("that it builds the package",
             rf"^run: building and signing the package of quorvantide {re.escape(version)}$", since)
    run.click("Check for updates while the package is built", CHECK_PROGRAM, "Check for updates")
    run.said(f"that {version} is published", rf"^run: published quorvantide {re.escape(version)}$", since,
             seconds=CHANGE_WAIT)
    offered = f"Version {version} is ready to install."

    def answered(record):
        titles = run.texts(record, DIALOG_TITLE)
        if "Quorvantide update available" in titles and offered in run.texts(record, DIALOG_TEXT):
            return "offered"
        return "failed" if "Quorvantide update failed" in titles else None

    try:
        how = run.wait(f"the check's answer, {version}", STEP_WAIT, answered)
    except Failure:
        raise Failure(f"the check while {version}'s package was built did not offer it: the dialog says "
                      f"{run.texts(run.last, DIALOG_TITLE)} {run.texts(run.last, DIALOG_TEXT)}")
    if how == "failed":
        log(f"the check gave up while the package was built: {run.texts(run.last, DIALOG_TEXT)}")
        run.click("Retry", DIALOG_BUTTONS, "Retry")
    offer_dismissed(run, "once published", version=re.escape(version))


def start(run):
    run.said("that the console is ready", r"^run: ready; type help for the commands$", seconds=START_WAIT * 3)
    display = run.said("the virtual display", r"^run: no display; the window opens on a virtual \S+ display \((:\d+)\)$")
    os.environ["DISPLAY"] = display.group(1)
    run.wait("product list", START_WAIT, lambda r: r["elements"].get(LIST))


def apps(run):
    if not run.last["elements"].get(ZEVKO_ROW):
        run.click("the Apps tab", APPS_TAB)


def first_run(run):
    """Try it's first steps on a new machine; Zevko stays installed."""
    start(run)
    help_text = run.type("help", r"^run: \(Ctrl-C or closing the window ends the run\)$")
    for command in ("help", "publish", "hold", "let-go", "stop-node", "start-node", "status"):
        if not re.search(rf"^run: {command}\b", help_text, re.MULTILINE):
            raise Failure(f"help does not list {command}")

    offer_dismissed(run, "at start")
    run.click("Check for updates", CHECK_PROGRAM, "Check for updates")
    offer_dismissed(run, "by Check for updates")
    apps(run)
    install_zevko(run)


def second_run(run, account):
    """Try it step by step on the machine the first run kept."""
    start(run)
    before = run.output()[:run.said("that the console is ready", r"^run: ready;").start()]
    if not re.search(r"^run: node started$", before, re.MULTILINE):
        raise Failure(f"the run did not start the kept machine's Zevko node: {before}")
    node_runs_as(run, account)
    offer_dismissed(run, "at start")
    apps(run)
    work_zevko_again(run)
    work_saxel(run)
    program_offered_once_built(run, "3.1.0")
    update_the_program(run, "3.1.0")

    status = status_of(run)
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


def ended(run, failure, churn):
    """Ctrl-C, and the run's failure, if any: run.sh's status, what is left
    of it. The churn beside the run ends after the run."""
    try:
        status = end_run(run)
        if status is None:
            failure = failure or Failure(f"{run.name}: run.sh did not end after Ctrl-C")
    finally:
        churn.stop()
        sys.stdout.write(run.output())
    if failure is None and status != 0:
        failure = Failure(f"{run.name}: run.sh ended with status {status}")
    left = left_processes()
    if failure is None and left:
        failure = Failure(f"{run.name}: processes of the run are left: {left}")
    return failure


def published_run_leaves_nothing(args, folder):
    """scripts/run.sh --published with no display: the window on a virtual
    display of the run's own (its picture saved), and after Ctrl-C nothing
    of the run left, neither a process nor a temporary folder. Every
    per-user file of the program goes to a home of the test's own."""
    home = folder / "published"
    tmp = home / "tmp"
    tmp.mkdir(parents=True)
    (home / "runtime").mkdir(mode=0o700)
    config = home / "config/Quorvantide"
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
    env.update(TMPDIR=str(tmp), HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
               XDG_DATA_HOME=str(home / "data"), XDG_CACHE_HOME=str(home / "cache"),
               XDG_RUNTIME_DIR=str(home / "runtime"),
               QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH=str(home / "data/Quorvantide/product-catalog-preview"),
               QUORVANTIDE_PRODUCT_CATALOG_PATH=str(config / "product-catalog"),
               QUORVANTIDE_JOURNEY_STATE_PATH=str(config / "onboarding.json"),
               QUORVANTIDE_INSTALL_RECEIPT_PATH=str(config / "zevko-install-receipt.json"),
               QUORVANTIDE_CATALOG_CHECK_PATH=str(config / "catalog-check.json"),
               QUORVANTIDE_MACHINE_ROOT=str(home / "machine"))
    picture = Path(args.build) / "window.png"
    output = Path(args.artifacts) / "run-command-published.log"
    with open(output, "w") as out:
        process = subprocess.Popen([args.run, "--published", "--build-dir", args.build], stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
    try:
        deadline = time.monotonic() + START_WAIT
        while not picture.exists():
            if process.poll() is not None:
                raise Failure(f"run.sh --published ended (status {process.returncode}): {output.read_text()}")
            if time.monotonic() > deadline:
                raise Failure(f"run.sh --published saved no picture of its window within {START_WAIT} s")
            time.sleep(0.1)
        log("run.sh --published shows its window; Ctrl-C")
    finally:
        try:
            os.killpg(process.pid, signal.SIGINT)
        except OSError:
            pass
        try:
            process.wait(timeout=CHANGE_WAIT)
        except subprocess.TimeoutExpired:
            pass
        sys.stdout.write(output.read_text(errors="replace"))
    if process.returncode is None:
        raise Failure("run.sh --published did not end after Ctrl-C")
    # The maker's servers cannot answer this build: said once, at start.
    said = output.read_text(errors="replace").splitlines()
    servers = [i for i, line in enumerate(said) if "the maker's servers do not serve this build" in line]
    if len(servers) != 1 or servers[0] > 2:
        raise Failure(f"run.sh --published did not say once at its start that the maker's servers do not serve "
                      f"this build: {said[:4]}")
    left = left_processes()
    if left:
        raise Failure(f"processes of run.sh --published are left: {left}")
    leftover = sorted(p.name for p in tmp.iterdir())
    if leftover:
        raise Failure(f"run.sh --published left {leftover} in its temporary folder")
    picture.unlink(missing_ok=True)
    log("run.sh --published ended on Ctrl-C, leaving nothing")


def main():
    started = start_test("qv-run-command-")
    if started is None:
        return 1
    args, folder = started
    # Each run beside a churn of short-lived processes, as on a busy computer.
    churn = Churn()
    churn.start()
    run = Run(args, folder, selectors=SELECTORS)
    failure = None
    said = None
    try:
        first_run(run)
    except Failure as f:
        failure = f
    failure = ended(run, failure, churn)
    if failure is None:
        # The machine's folder is kept, and its desktop account with its home.
        account = os.stat(run.machine / "home/account").st_uid
        churn.start()
        run = Run(args, folder, name="run-command-again", selectors=SELECTORS)
        try:
            said = second_run(run, account)
        except Failure as f:
            failure = f
        failure = ended(run, failure, churn)
    if failure is None:
        try:
            published_run_leaves_nothing(args, folder)
        except Failure as f:
            failure = f
    # The runs' logs, window logs and last pictures are in the artifacts;
    # the machine goes, as every process of the runs has ended.
    if failure is None:
        failure = check_machine_kept(run.machine, said)
    shutil.rmtree(folder, ignore_errors=True)
    if failure is not None:
        log(f"FAILED: {failure}")
        return 1
    log("drove the run command through its console and window, twice on one machine; nothing of the runs is left")
    return 0


if __name__ == "__main__":
    sys.exit(main())
