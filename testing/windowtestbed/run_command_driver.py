"""scripts/run.sh driven as a terminal drives it, for the tests of the run
command: its console on a pipe, its output in a log of the artifacts, a
session of its own (a terminal's job), Ctrl-C to its process group, and
what is left of it found by the test, a child subreaper."""

import argparse
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import window_driver as driver
from window_driver import CHANGE_WAIT, STEP_WAIT, Failure, log

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Every process of a run that outlives run.sh comes back to this
    process."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def start_test(prefix):
    """The test's arguments and a folder for its machines, with this
    process the subreaper of whatever the runs leave; None when it cannot
    be one."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--run", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    Path(args.artifacts).mkdir(parents=True, exist_ok=True)
    if not become_subreaper():
        log("cannot become a child subreaper")
        return None
    folder = Path(tempfile.mkdtemp(prefix=prefix))
    # The machines' desktop accounts reach their machines through it.
    os.chmod(folder, 0o755)
    return args, folder


class Run(driver.Page):
    """run.sh with its console on a pipe and its output in a log."""

    def __init__(self, args, folder, name="run-command", selectors=()):
        self.folder = folder
        self.name = name
        self.artifacts = Path(args.artifacts)
        self.machine = folder / "machine"
        self.elements = folder / "elements.json"
        self.log_path = self.artifacts / f"{name}.log"
        # Appended to by every writer: the editor's stand-in opens the
        # console's output (this file) on its own.
        self.log_path.unlink(missing_ok=True)
        self.log_file = open(self.log_path, "a")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
        command = [args.run, "--build-dir", args.build, "--machine", str(self.machine), "--",
                   "--elements", str(self.elements)]
        for selector in selectors:
            command += ["--select", selector]
        # A session of its own, as a terminal's job is a process group of its own.
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=self.log_file,
                                        stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.last = None

    def output(self):
        return self.log_path.read_text(errors="replace")

    def said(self, what, pattern, since=0, seconds=STEP_WAIT):
        """Waits for a console line matching pattern after offset since."""
        deadline = time.monotonic() + seconds
        while True:
            found = re.search(pattern, self.output()[since:], re.MULTILINE)
            if found:
                return found
            if self.process.poll() is not None:
                raise Failure(f"{self.name}: run.sh ended (status {self.process.returncode}) before the console said "
                              f"{what}")
            if time.monotonic() > deadline:
                raise Failure(f"{self.name}: the console did not say {what} within {seconds} s")
            time.sleep(0.1)

    def send(self, line):
        """Types one console command; gives the offset of the output it
        is answered after."""
        since = len(self.output())
        log(f"{self.name} console: {line}")
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        return since

    def type(self, line, answer, seconds=STEP_WAIT):
        """Types one console command, waits for the line that ends its
        answer and gives the whole answer."""
        since = self.send(line)
        self.said(f"the answer to {line}", answer, since, seconds)
        return self.output()[since:]


def end_run(run):
    """Ctrl-C in the terminal (SIGINT to the job's process group); gives
    run.sh's status, None when it did not end. The run's output, the last
    picture and the window logs go to the artifacts."""
    log(f"{run.name}: Ctrl-C")
    try:
        os.killpg(run.process.pid, signal.SIGINT)
    except OSError:
        pass
    try:
        status = run.process.wait(timeout=CHANGE_WAIT)
    except subprocess.TimeoutExpired:
        status = None
    run.log_file.close()
    picture = run.machine / "window.png"
    if picture.exists():
        shutil.copyfile(picture, run.artifacts / f"{run.name}-last.png")
    # The testbed's log, and the one of the window its desktop account ran.
    for log_name, kept in (("window.log", f"{run.name}-window.log"),
                           ("home/account/window.log", f"{run.name}-account-window.log")):
        if (run.machine / log_name).exists():
            shutil.copyfile(run.machine / log_name, run.artifacts / kept)
    return status


def left_processes():
    """Whatever of the runs is still there (it came back to this
    subreaper), each killed and reaped."""
    left = []
    for pid in driver.descendants(os.getpid()):
        if driver.running(pid):
            try:
                left.append(f"{pid} {Path(f'/proc/{pid}/cmdline').read_text().replace(chr(0), ' ').strip()}")
            except OSError:
                left.append(str(pid))
            driver.kill(pid)
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            break
    return left


class Churn:
    """A busy computer's short-lived processes: a shell that starts
    processes that end a few milliseconds later, over and over, while a run
    is up (its scans of /proc meet processes that end while read)."""

    def __init__(self):
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            ["sh", "-c", "while :; do sleep 0.002 & sleep 0.003 & cat /proc/self/stat >/dev/null & wait; done"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        log(f"a churn of short-lived processes runs beside the run (process {self.process.pid})")

    def stop(self):
        """The churn ended, its shell reaped (the processes it started
        come back to the test's subreaper and are reaped there)."""
        if self.process is None:
            return
        group = self.process.pid
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass
        self.process.wait()
        # What the shell had started came back to this subreaper as the
        # shell ended, and may still be dying: each is reaped here, so that
        # the look for what a run left finds none of the churn.
        while True:
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass
            try:
                os.waitid(os.P_PGID, group, os.WEXITED)
            except ChildProcessError:
                break
        self.process = None

