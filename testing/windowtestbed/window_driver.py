"""What the window tests share: the virtual display and its retries, the
private home of a testbed run, the boxes the window reports for the page's
elements, pointer clicks and key presses through xdotool, and the run's log.

A test names its log once (name_log) and then drives a window through a
class built on Page, which reads the element record the window writes.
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


class Failure(Exception):
    pass


# How long each step of a testbed run may take on a loaded two-core
# machine: the window's start, one click's effect, an install or a removal.
START_WAIT = 90
STEP_WAIT = 30
CHANGE_WAIT = 150


_STARTED = time.monotonic()
_name = "window"


def name_log(name):
    """Names the test in each line it logs."""
    global _name
    _name = name


def log(text):
    print(f"{_name}: [{time.monotonic() - _STARTED:5.1f} s] {text}", flush=True)


# --- Processes. ---

def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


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


def running(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


# --- The virtual display. ---

def run_on_display(command, env, authority, seconds):
    """Runs command on a display of its own, whose authority file is the one
    given (so that xvfb-run keeps no folder of its own whose clean-up could
    fail before it ends the display); gives its status and output."""
    xvfb = subprocess.Popen(["xvfb-run", "-a", "-f", str(authority), "-s", "-screen 0 1600x1000x24"]
                            + command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        output, _ = xvfb.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        for pid in reversed(descendants(xvfb.pid)):
            kill(pid)
        kill(xvfb.pid)
        output, _ = xvfb.communicate()
        return 1, output + f"{_name}: the run did not end in time\n"
    return xvfb.returncode, output


def run_on_a_display(command, env, authority, seconds):
    """run_on_display, its output passed on. xvfb-run -a can lose the race
    for a display number to a display that is still going away; only that
    failure is tried again."""
    for attempt in range(1, 4):
        status, output = run_on_display(command, env, authority, seconds)
        sys.stdout.write(output)
        log(f"the virtual display ended with status {status}")
        if "Xvfb failed to start" not in output:
            return status
        log(f"the virtual display did not start (attempt {attempt})")
        time.sleep(1)
    return 1


def xdotool(*words, timeout):
    try:
        subprocess.run(["xdotool", *words], check=True, timeout=timeout)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        raise Failure(f"xdotool {' '.join(words)}: {e}")


def inside_view(element, view):
    x = element["x"] + element["width"] // 2
    y = element["y"] + element["height"] // 2
    return view["x"] <= x < view["x"] + view["width"] and view["y"] <= y < view["y"] + view["height"]


# --- The page's elements, as the window reports them. ---

class Page:
    """Reads the element record at self.elements; self.last is the record
    seen last. Waits fail early when the watched process (the one given, or
    self.process) has ended."""

    process = None
    last = None
    step_wait = STEP_WAIT

    def record(self):
        try:
            return json.loads(self.elements.read_text())
        except (OSError, ValueError):
            return None

    def wait(self, what, seconds, check, process=None):
        """Polls the element record until check(record) gives a value."""
        process = process if process is not None else self.process
        deadline = time.monotonic() + seconds
        while True:
            if process is not None and process.poll() is not None:
                raise Failure(f"the window ended (status {process.returncode}) while waiting for {what}")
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

    def texts(self, record, selector):
        return [e["text"] for e in record["elements"].get(selector) or []]

    def element(self, what, selector, text=None, process=None, seconds=None):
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

        return self.wait(what, self.step_wait if seconds is None else seconds, at_rest, process)

    def click(self, what, selector, text=None, process=None):
        element = self.element(what, selector, text, process)
        x = element["x"] + element["width"] // 2
        y = element["y"] + element["height"] // 2
        log(f"click {what} at {x},{y}")
        xdotool("mousemove", "--sync", str(x), str(y), "click", "1", timeout=self.step_wait)

    def key(self, name):
        """Presses a key on the window, which has the keyboard while the
        pointer is over it (a virtual display has no window manager)."""
        log(f"press {name}")
        xdotool("key", name, timeout=self.step_wait)


# --- The window testbed on a test machine, with a private home. ---

def testbed_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testbed", required=True)
    parser.add_argument("--outlive-check", required=True)
    parser.add_argument("--preview-catalog", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--inside", action="store_true")
    parser.add_argument("--home")
    return parser.parse_args()


def run_testbed_outside(script, args, prefix, unset=()):
    """Runs script again (--inside) on a virtual display, with a private home
    that holds every per-user file of the program; the home is removed
    afterwards. unset names further variables the run must not inherit."""
    Path(args.artifacts).mkdir(parents=True, exist_ok=True)
    home = Path(tempfile.mkdtemp(prefix=prefix))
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
        for name in ("QUORVANTIDE_WINDOW_SMOKE_SNAPSHOT", "QUORVANTIDE_WINDOW_SMOKE_SELECTOR", "CONTROL_READ_SOCKET_PATH",
                     *unset):
            env.pop(name, None)
        inside = [sys.executable, script, "--inside", "--home", str(home), "--testbed", args.testbed,
                  "--outlive-check", args.outlive_check, "--preview-catalog", args.preview_catalog,
                  "--artifacts", args.artifacts]
        return run_on_a_display(inside, env, home / "Xauthority", 280)
    finally:
        # outlive_check has reaped every process of the run by now; a
        # failing removal is no verdict on the program.
        shutil.rmtree(home, ignore_errors=True)


class TestbedWindow(Page):
    """The testbed's window under outlive_check, reporting the selectors'
    elements: pictures, commands, its log and its end."""

    def __init__(self, args, selectors, log_name):
        self.home = Path(args.home)
        self.artifacts = Path(args.artifacts)
        self.machine = self.home / "testmachine"
        self.elements = self.home / "elements.json"
        self.picture_path = self.home / "window.png"
        self.log_path = self.artifacts / log_name
        self.log_file = open(self.log_path, "w")
        command = [args.outlive_check, args.testbed, "--machine", str(self.machine), "--elements", str(self.elements)]
        for selector in selectors:
            command += ["--select", selector]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=self.log_file,
                                        stderr=subprocess.STDOUT)
        self.last = None

    def picture(self, name):
        """Saves a picture of the window drawn after this moment."""
        since = time.time()
        target = self.artifacts / name
        deadline = time.monotonic() + self.step_wait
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

    def command(self, line, answer):
        """Gives the testbed one command and waits for its answer in the log."""
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + self.step_wait
        while time.monotonic() < deadline:
            text = self.log_path.read_text(errors="replace")
            if f"testbed: {answer}" in text:
                return
            if "testbed: error" in text:
                raise Failure(f"{line}: {text[text.index('testbed: error'):].splitlines()[0]}")
            time.sleep(0.1)
        raise Failure(f"the testbed did not answer {line}")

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

    def describe_machine(self):
        """The machine's and the user's state files, for a failure's report."""
        home = self.home
        shown = [home / "config/Quorvantide/onboarding.json", home / "config/Quorvantide/zevko-install-receipt.json"]
        shown += sorted(self.machine.glob("machine/var/lib/**/*.json"))
        for path in shown:
            try:
                log(f"{path.relative_to(home)}: {path.read_text().strip()}")
            except OSError as e:
                log(f"{path.relative_to(home)}: {e.strerror}")
        log(f"Program Files: {files_below(self.machine / 'machine/opt')}")


def run_testbed_inside(window, work, check_log, done):
    """work(window), then the window closed: its log passed on, its status
    (3: a process it started outlived it) and check_log(its log) judged."""
    failure = None
    try:
        work(window)
    except Failure as f:
        failure = f
        window.describe_machine()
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
    log(done)
    return 0


# --- What a machine holds. ---

def product_records(root):
    """The installer's product records under a machine's root."""
    return [json.loads(p.read_text()) for p in sorted(root.glob("var/lib/**/installer/products/*.json"))]


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir()) if folder.exists() else []


def fact(window, record, selector, label):
    """The value of a detail's fact, by its label."""
    for text in window.texts(record, selector):
        if text.startswith(label):
            return text[len(label):].strip()
    return None
