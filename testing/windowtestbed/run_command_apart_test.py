#!/usr/bin/env python3
"""The run command kept apart from other accounts and other runs.

The machine's folder: another account (a uid of the test's own, through
setpriv) lays out the folder run.sh is given before the run, in a sticky
folder as /var/tmp is, with its links where run.sh writes (xvfb.log to a
root file, catalog to a root-only folder, home/runtime to a folder everyone
may write), or makes the name a link to a root-only folder. The run refuses
with a sentence before it writes anything there, and every target of the
links is as it was.

A run killed: SIGKILL to run.sh ends its testbed, account and Xvfb with
it; the next run on its folder refuses, naming the run that holds it, or
comes up only once nothing of the killed run runs; after its Ctrl-C nothing
of either is left (no process, no hold on the account's id).

Two runs at once: two try machines started together take account ids of
their own; neither account reaches the other's home or prompt socket; Ctrl-C
ends one, and the other goes on (its window still runs and its console
answers) until its own Ctrl-C. Nothing of either is left.

  run_command_apart_test.py --run <scripts/run.sh> --build <build folder> --artifacts <folder>
"""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import fcntl

import window_driver as driver
from run_command_driver import Run, end_run, left_processes, start_test
from window_driver import START_WAIT, STEP_WAIT, Failure, log

driver.name_log("run-command-apart")

# An account of the test's own, outside the range the runs take theirs from.
OTHER = 46913


def as_account(uid, *command, **kwargs):
    return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", *command],
                          capture_output=True, text=True, **kwargs)


def as_other(script):
    done = as_account(OTHER, "sh", "-ec", script)
    if done.returncode != 0:
        raise Failure(f"the other account could not lay out the folder: {done.stderr}")


def lay_links_inside(place, targets):
    """The other account's machine folder, with links where run.sh writes."""
    machine = place / "machine"
    as_other(f"mkdir -p '{machine}/home'; ln -s '{targets['root file']}' '{machine}/xvfb.log'; "
             f"ln -s '{targets['root-only folder']}' '{machine}/catalog'; "
             f"ln -s '{targets['open folder']}' '{machine}/home/runtime'")
    return machine


def lay_link_at_the_name(place, targets):
    """The other account's link at the machine's name, to a root-only folder."""
    machine = place / "machine"
    as_other(f"ln -s '{targets['root-only folder']}' '{machine}'")
    return machine


LAYOUTS = [
    ("another account's folder with links inside", lay_links_inside),
    ("another account's link at the name", lay_link_at_the_name),
]


def state(targets):
    """What run.sh must leave as it is."""
    seen = {}
    for name, path in targets.items():
        info = os.lstat(path)
        seen[name] = (stat.S_IMODE(info.st_mode), info.st_uid,
                      path.read_bytes() if path.is_file() else sorted(p.name for p in path.iterdir()))
    return seen


def refuses_another_accounts_folder(args, folder):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
    for name, lay in LAYOUTS:
        case = folder / re.sub(r"\W+", "-", name)
        case.mkdir(mode=0o755)
        targets = {"root file": case / "root-file", "root-only folder": case / "root-only",
                   "open folder": case / "open"}
        targets["root file"].write_text("root's own\n")
        targets["root-only folder"].mkdir(mode=0o700)
        targets["open folder"].mkdir()
        os.chmod(targets["open folder"], 0o1777)
        # A sticky folder everyone may write, as /var/tmp.
        place = case / "shared"
        place.mkdir()
        os.chmod(place, 0o1777)
        machine = lay(place, targets)
        before = state(targets)
        done = subprocess.run([args.run, "--build-dir", args.build, "--machine", str(machine)],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=120)
        log(f"{name}: run.sh ended with status {done.returncode}: {done.stderr.strip()}")
        if done.returncode == 0:
            raise Failure(f"{name}: run.sh took the folder")
        after = state(targets)
        if after != before:
            raise Failure(f"{name}: run.sh changed what the other account's links lead to: {before} -> {after}")
        if "another account than root could change" not in done.stderr or "nothing was written" not in done.stderr:
            raise Failure(f"{name}: run.sh did not say why it refused the folder: {done.stderr}")


def reaches(uid, path):
    return as_account(uid, "ls", str(path)).returncode == 0


def connects(uid, path):
    script = ("import socket, sys\ns = socket.socket(socket.AF_UNIX)\n"
              "try:\n    s.connect(sys.argv[1])\nexcept OSError:\n    sys.exit(1)\n")
    return as_account(uid, sys.executable, "-c", script, str(path)).returncode == 0


def account_processes(uid):
    """The account's processes still running (a zombie that came back to
    this subreaper has ended)."""
    found = subprocess.run(["pgrep", "-U", str(uid)], capture_output=True, text=True)
    return [pid for pid in found.stdout.split() if driver.running(int(pid))]


def two_runs_at_once(args, runs):
    for run in runs:
        run.said("that the console is ready", r"^run: ready; type help for the commands$", seconds=START_WAIT * 3)
    first, second = runs
    homes = [run.machine / "home/account" for run in runs]
    ids = [os.stat(home).st_uid for home in homes]
    log(f"the runs' accounts: {ids}")
    if ids[0] == ids[1]:
        raise Failure(f"both runs took the account id {ids[0]}")
    for mine, theirs in ((0, 1), (1, 0)):
        if not reaches(ids[mine], homes[mine]):
            raise Failure(f"the account {ids[mine]} cannot reach its own home")
        if reaches(ids[mine], homes[theirs]):
            raise Failure(f"the account {ids[mine]} reaches the other run's home {homes[theirs]}")
        prompt = runs[theirs].machine / "prompt.sock"
        if not prompt.exists():
            raise Failure(f"no prompt socket at {prompt}")
        if connects(ids[mine], prompt):
            raise Failure(f"the account {ids[mine]} reaches the other run's prompt {prompt}")
    if not connects(ids[1], runs[1].machine / "prompt.sock"):
        raise Failure("the account cannot reach its own run's prompt")

    status = end_run(first)
    if status != 0:
        raise Failure(f"the first run ended with status {status}")
    if account_processes(ids[0]):
        raise Failure(f"processes of the first run's account are left: {account_processes(ids[0])}")
    # The second goes on: its console answers and its window runs.
    answer = second.type("status", r"^run: offered: .*$")
    if not account_processes(ids[1]):
        raise Failure("the second run's account has no process left after the first run ended")
    if not re.search(r"^run: running: .*quorvantide", answer, re.IGNORECASE | re.MULTILINE):
        raise Failure(f"the second run's status names no window running: {answer}")
    log("the second run went on after the first ended")


def running_of(pids):
    return [pid for pid in pids if driver.running(pid)]


def run_processes(run):
    """The run's processes below run.sh: its testbed and its Xvfb."""
    found = {}
    for pid in driver.descendants(run.process.pid):
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        name = os.path.basename(exe)
        if name in ("quorvantide-window-testbed", "Xvfb"):
            found.setdefault(name, pid)
    return found


def id_held(uid):
    """Whether a process still holds the account id's lock of the runs."""
    with open(f"/run/quorvantide-testmachine-accounts/{uid}", "r+") as lock:
        try:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return True
        fcntl.lockf(lock, fcntl.LOCK_UN)
        return False


def ready_or_ended(run):
    """The next run on the folder: ready, or ended with its refusal."""
    deadline = time.monotonic() + START_WAIT * 3
    while time.monotonic() < deadline:
        if re.search(r"^run: ready; type help for the commands$", run.output(), re.MULTILINE):
            return "ready"
        if run.process.poll() is not None:
            return "ended"
        time.sleep(0.1)
    raise Failure(f"{run.name}: neither ready nor ended within {START_WAIT * 3} s")


def killed_run_found(args, place):
    """A run's run.sh killed (SIGKILL, as a closed terminal's shell or an
    out-of-memory kill ends it): its testbed, account and Xvfb end with it;
    the next run on the same folder refuses, naming the run that still holds
    it, or comes up only once nothing of it runs. After the last run's
    Ctrl-C nothing of either is left, neither a process nor an id's hold."""
    first = Run(args, place, name="run-command-apart-killed")
    first.said("that the console is ready", r"^run: ready; type help for the commands$", seconds=START_WAIT * 3)
    processes = run_processes(first)
    uid = os.stat(first.machine / "home/account").st_uid
    if set(processes) != {"quorvantide-window-testbed", "Xvfb"}:
        raise Failure(f"the run's testbed and Xvfb are not below run.sh: {processes}")
    log(f"the first run's testbed {processes['quorvantide-window-testbed']}, Xvfb {processes['Xvfb']}, account {uid}: "
        f"SIGKILL to run.sh {first.process.pid}")
    os.kill(first.process.pid, signal.SIGKILL)
    first.process.wait()
    first.log_file.close()
    runs = []
    try:
        for attempt in range(1, 4):
            after = Run(args, place, name=f"run-command-apart-after-kill-{attempt}")
            runs.append(after)
            if ready_or_ended(after) == "ready":
                break
            testbed = processes["quorvantide-window-testbed"]
            if not re.search(rf"held by the run of process {testbed}\b.*--machine <folder>", after.output()):
                raise Failure(f"the run after the kill ended without naming the run that holds the folder: "
                              f"{after.output()}")
            log(f"the run after the kill refused, naming the killed run's testbed {testbed}")
            after.log_file.close()
            # The killed run ends by itself: its testbed's end is waited for.
            deadline = time.monotonic() + STEP_WAIT
            while driver.running(testbed) and time.monotonic() < deadline:
                time.sleep(0.1)
        else:
            raise Failure("no run after the kill came up")
        left = running_of(processes.values())
        if left:
            raise Failure(f"the next run came up beside the killed run's processes {left}")
        log("the next run came up once nothing of the killed run ran")
        status = end_run(after)
        if status != 0:
            raise Failure(f"{after.name}: run.sh ended with status {status}")
    finally:
        for run in [first] + runs:
            if not run.log_file.closed:
                end_run(run)
            sys.stdout.write(run.output())
    left = left_processes()
    if left or account_processes(uid) or id_held(uid):
        raise Failure(f"after the runs processes are left: {left}, account {uid}: {account_processes(uid)}, "
                      f"its id held: {id_held(uid)}")


def main():
    started = start_test("qv-run-apart-")
    if started is None:
        return 1
    args, folder = started
    failure = None
    runs = []
    try:
        refuses_another_accounts_folder(args, folder)
        log("run.sh refused every folder of another account before it wrote there")
        for name in ("first", "second"):
            place = folder / name
            place.mkdir(mode=0o755)
            runs.append(Run(args, place, name=f"run-command-apart-{name}"))
        two_runs_at_once(args, runs)
    except Failure as f:
        failure = f
    finally:
        for run in runs:
            status = end_run(run) if not run.log_file.closed else run.process.returncode
            if failure is None and status != 0:
                failure = Failure(f"{run.name}: run.sh ended with status {status}")
            sys.stdout.write(run.output())
    left = left_processes()
    if failure is None and left:
        failure = Failure(f"processes of the runs are left: {left}")
    if failure is None:
        # On the machine the first run kept.
        try:
            killed_run_found(args, folder / "first")
            log("a killed run ended with its leader, and the next run on its folder found it")
        except Failure as f:
            failure = f
    left = left_processes()
    if failure is None and left:
        failure = Failure(f"processes of the runs are left: {left}")
    shutil.rmtree(folder, ignore_errors=True)
    if failure is not None:
        log(f"FAILED: {failure}")
        return 1
    log("the run command kept apart from another account's folder, from another run and from a killed run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
