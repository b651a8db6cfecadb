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

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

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

# How long each step may take on a loaded two-core machine: the window's
# start, one click's effect, an install or a removal.
START_WAIT = 90
STEP_WAIT = 30
CHANGE_WAIT = 150


class Failure(Exception):
    pass


STARTED = time.monotonic()


def log(text):
    print(f"zevko-row: [{time.monotonic() - STARTED:5.1f} s] {text}", flush=True)


# --- Outside the virtual display: the private home, the display, retries. ---

def run_outside(args):
    artifacts = Path(args.artifacts)
    artifacts.mkdir(parents=True, exist_ok=True)
    home = Path(tempfile.mkdtemp(prefix="qv-zevko-row-"))
    try:
        (home / "runtime").mkdir(mode=0o700)
        # As root the user folders ignore the XDG variables, so every
        # per-user file has its own variable pointed into the private home
        # too; the machine-wide state lies under the test machine's root.
        config = home / "config/Quorvantide"
        env = dict(os.environ,
                   HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"),
                   XDG_CACHE_HOME=str(home / "cache"), XDG_RUNTIME_DIR=str(home / "runtime"),
                   QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH=args.preview_catalog,
                   QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH=str(home / "data/Quorvantide/product-catalog-preview"),
                   QUORVANTIDE_PRODUCT_CATALOG_PATH=str(config / "product-catalog"),
                   QUORVANTIDE_JOURNEY_STATE_PATH=str(config / "onboarding.json"),
                   QUORVANTIDE_INSTALL_RECEIPT_PATH=str(config / "zevko-install-receipt.json"),
                   QUORVANTIDE_CATALOG_CHECK_PATH=str(config / "catalog-check.json"),
                   QUORVANTIDE_MACHINE_ROOT=str(home / "testmachine/machine"),
                   QUORVANTIDE_LOG_BOUND_CALLS="1",
                   QUORVANTIDE_WINDOW_PICTURE=str(home / "window.png"))
        for name in ("QUORVANTIDE_WINDOW_SMOKE_SNAPSHOT", "QUORVANTIDE_WINDOW_SMOKE_SELECTOR", "CONTROL_READ_SOCKET_PATH"):
            env.pop(name, None)
        inside = [sys.executable, __file__, "--inside", "--home", str(home), "--testbed", args.testbed,
                  "--outlive-check", args.outlive_check, "--preview-catalog", args.preview_catalog,
                  "--artifacts", args.artifacts]
        # xvfb-run -a can lose the race for a display number to a display
        # that is still going away; only that failure is tried again.
        for attempt in range(1, 4):
            status, output = run_on_display(inside, env, home)
            sys.stdout.write(output)
            log(f"the virtual display ended with status {status}")
            if "Xvfb failed to start" not in output:
                return status
            log(f"the virtual display did not start (attempt {attempt})")
            time.sleep(1)
        return 1
    finally:
        # outlive_check has reaped every process of the run by now; a
        # failing removal is no verdict on the program.
        shutil.rmtree(home, ignore_errors=True)


def run_on_display(command, env, home):
    # The display's authority file lies in the private home: xvfb-run then
    # keeps no folder of its own whose clean-up could fail before it ends
    # the display.
    xvfb = subprocess.Popen(["xvfb-run", "-a", "-f", str(home / "Xauthority"), "-s", "-screen 0 1600x1000x24"]
                            + command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        output, _ = xvfb.communicate(timeout=280)
    except subprocess.TimeoutExpired:
        for pid in reversed(descendants(xvfb.pid)):
            kill(pid)
        kill(xvfb.pid)
        output, _ = xvfb.communicate()
        return 1, output + "zevko-row: the run did not end in time\n"
    return xvfb.returncode, output


# --- On the virtual display: the window and the clicks. ---

class Window:
    """The testbed's window: its element boxes, pictures, clicks and end."""

    def __init__(self, args):
        self.home = Path(args.home)
        self.artifacts = Path(args.artifacts)
        self.machine = self.home / "testmachine"
        self.elements = self.home / "elements.json"
        self.picture_path = self.home / "window.png"
        self.log_path = self.artifacts / "window-zevko-row.log"
        self.log_file = open(self.log_path, "w")
        command = [args.outlive_check, args.testbed, "--machine", str(self.machine), "--elements", str(self.elements)]
        for selector in SELECTORS:
            command += ["--select", selector]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=self.log_file,
                                        stderr=subprocess.STDOUT)
        self.last = None

    def record(self):
        try:
            return json.loads(self.elements.read_text())
        except (OSError, ValueError):
            return None

    def wait(self, what, seconds, check):
        """Polls the element record until check(record) gives a value."""
        deadline = time.monotonic() + seconds
        while True:
            if self.process.poll() is not None:
                raise Failure(f"the window ended (status {self.process.returncode}) while waiting for {what}")
            record = self.record()
            if record is not None:
                self.last = record
                found = check(record)
                if found:
                    return found
            if time.monotonic() > deadline:
                raise Failure(f"no {what} within {seconds} s; the page showed {self.shown()}")
            time.sleep(0.1)

    def shown(self):
        """What the page showed last, for a failure's message."""
        if self.last is None:
            return "nothing"
        shown = {s: [e["text"] for e in found] for s, found in self.last["elements"].items() if found}
        return json.dumps(shown, ensure_ascii=False)

    def element(self, what, selector, text=None, seconds=STEP_WAIT):
        """One shown, enabled element, in the view, at rest: the same box in
        two records."""
        seen = {}

        def at_rest(record):
            found = [e for e in record["elements"].get(selector) or []
                     if not e["disabled"] and (text is None or e["text"] == text) and inside_view(e, record["view"])]
            if len(found) != 1:
                seen.clear()
                return None
            box = tuple(found[0][k] for k in ("x", "y", "width", "height"))
            if seen.get("box") == box and seen.get("sequence") != record["sequence"]:
                return found[0]
            seen.update(box=box, sequence=record["sequence"])
            return None

        return self.wait(what, seconds, at_rest)

    def click(self, what, selector, text=None):
        element = self.element(what, selector, text)
        x = element["x"] + element["width"] // 2
        y = element["y"] + element["height"] // 2
        log(f"click {what} at {x},{y}")
        xdotool("mousemove", "--sync", str(x), str(y), "click", "1")

    def key(self, name):
        """Presses a key on the window, which has the keyboard while the
        pointer is over it (a virtual display has no window manager)."""
        log(f"press {name}")
        xdotool("key", name)

    def texts(self, record, selector):
        return [e["text"] for e in record["elements"].get(selector) or []]

    def picture(self, name):
        """Saves a picture of the window drawn after this moment."""
        since = time.time()
        target = self.artifacts / name
        deadline = time.monotonic() + STEP_WAIT
        while time.monotonic() < deadline:
            try:
                if self.picture_path.stat().st_mtime > since:
                    shutil.copyfile(self.picture_path, target)
                    log(f"picture in {target}")
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise Failure(f"no picture of the window for {name}")

    def close(self):
        """Closes the window (its standard input) and returns its status."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            return self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            # outlive_check kills and reaps what is left once the testbed ends.
            for child in children(self.process.pid):
                kill(child)
            self.process.wait(timeout=30)
            raise Failure("the window did not close when asked")
        finally:
            self.log_file.close()


def xdotool(*words):
    try:
        subprocess.run(["xdotool", *words], check=True, timeout=STEP_WAIT)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        raise Failure(f"xdotool {' '.join(words)}: {e}")


def children(pid):
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def descendants(pid):
    """The process's descendants, parents before their children."""
    found = []
    for child in children(pid):
        found += [child] + descendants(child)
    return found


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def inside_view(element, view):
    x = element["x"] + element["width"] // 2
    y = element["y"] + element["height"] // 2
    return view["x"] <= x < view["x"] + view["width"] and view["y"] <= y < view["y"] + view["height"]


# --- What the machine holds. ---

def product_records(machine):
    return [json.loads(p.read_text()) for p in sorted(machine.glob("machine/var/lib/**/installer/products/*.json"))]


def service_records(machine):
    return [json.loads(p.read_text()) for p in sorted(machine.glob("machine/var/lib/**/services/*.json"))]


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir()) if folder.exists() else []


def running(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def fact(window, record, label):
    for text in window.texts(record, FACTS):
        if text.startswith(label):
            return text[len(label):].strip()
    return None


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


def describe_machine(window):
    """The machine's and the user's state files, for a failure's report."""
    home = window.home
    shown = [home / "config/Quorvantide/onboarding.json", home / "config/Quorvantide/zevko-install-receipt.json"]
    shown += sorted(window.machine.glob("machine/var/lib/**/*.json"))
    for path in shown:
        try:
            log(f"{path.relative_to(home)}: {path.read_text().strip()}")
        except OSError as e:
            log(f"{path.relative_to(home)}: {e.strerror}")
    log(f"Program Files: {files_below(window.machine / 'machine/opt')}")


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


def run_inside(args):
    window = Window(args)
    failure = None
    try:
        work_the_row(window)
    except Failure as f:
        failure = f
        describe_machine(window)
    finally:
        try:
            status = window.close()
        except Failure as f:
            failure = failure or f
            status = None
        sys.stdout.write(window.log_path.read_text(errors="replace"))
    if failure is None and status == 3:
        failure = Failure("a process the window started outlived it (see outlive_check above)")
    elif failure is None and status != 0:
        failure = Failure(f"the window ended with status {status}")
    if failure is None:
        try:
            check_log(window.log_path)
        except Failure as f:
            failure = f
    if failure is not None:
        log(f"FAILED: {failure}")
        return 1
    log("installed and removed Zevko from its row in the window")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testbed", required=True)
    parser.add_argument("--outlive-check", required=True)
    parser.add_argument("--preview-catalog", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--inside", action="store_true")
    parser.add_argument("--home")
    args = parser.parse_args()
    return run_inside(args) if args.inside else run_outside(args)


if __name__ == "__main__":
    sys.exit(main())
