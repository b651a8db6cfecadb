#!/usr/bin/env python3
"""The program updates itself from its real window, end to end.

On a test machine (quorvantide-update-testbed, run as root): release A of a
test machine's build installed from its signed package by the msiexec
stand-in, release B published on the machine's release server. An ordinary
account, added for the run in a mount namespace of its own (with the
machine's signing authorities in the system's trust store there) and whose
home is reached through a link root owns (a /home that links to
/var/home), is signed in: logind's record of its graphical session names a stand-in session
process. As that account, A's window runs on a virtual display (Xvfb) and
the test works it with pointer clicks that xdotool sends through the X
server: "Check for updates", then "Install Now". The program downloads B,
proves it and hands over through the prompt, which a stand-in answers: it
accepts, and the test's root helper starts the updater A asked for as root,
as pkexec would (PKEXEC_UID, no environment of the caller's, the child of a
process whose real user is the caller's, which the updater reads as who
asked). First the
prompt is declined: A stays and says it could not start the installer, and
nothing runs as root. Accepted on Retry with an msiexec that ends with 1603:
A closes, the updater records "replacing" and "failed" and starts A again,
which reports the failure. On its Retry the package is changed once the
program has proven it: the updater refuses it before it takes the lock or
records anything, and starts A again. Accepted on A's Retry with an msiexec that asks
for a restart (3010): nothing is started, and the next start says a restart
is due. From there, with the msiexec stand-in (held until a second updater
for the same transaction has ended at once, "another replacement is
active"): A closes; the updater waits for it, installs B, records "replacing",
"installed" and "awaiting-confirmation" and starts B as the account on the
session's display. B says "Quorvantide 2.0.0 was installed successfully."
once; a second start says nothing. Afterwards no package,
protected copy or temporary record is left, the installer's log is root's
alone and at most 1 MiB, and the replacement lock is free.

With --slow, the one slow case instead: a second window of A is left open
when A hands over. The updater asks every 250 ms for 30 s whether the
program still runs, gives up, records "failed" at "wait-for-exit" and
starts A again; nothing is installed, no protected copy is left and the
lock is free. The A it started says the update failed, once: the window
that stayed open and the next start offer B again at most.

  self_update_test.py --testbed <program> --preview-catalog <catalog.json>
                      --artifacts <folder> [--slow]
"""

import argparse
import ctypes
import fcntl
import json
import os
import pwd
import grp
import hashlib
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import window_driver as driver
from window_driver import Failure, kill, log, product_records, running

# The process that asked, as pkexec leaves it: the updater's parent, whose
# real user is the caller's, while the updater runs as root whole; it ends
# with the updater's status.
ASKER = """
import os, sys
os.setresuid(int(sys.argv[1]), 0, 0)
pid = os.fork()
if pid == 0:
    os.setresuid(0, 0, 0)
    os.execv(sys.argv[2], sys.argv[2:])
status = os.waitpid(pid, 0)[1]
sys.exit(os.waitstatus_to_exitcode(status) & 0xff)
"""

driver.name_log("self-update")

VERSION_A = "1.4.0"
VERSION_B = "2.0.0"
SUCCESS = f"Quorvantide {VERSION_B} was installed successfully."

# The page's elements the test looks at (frontend/src/components).
LIST = '[data-catalog-shown="true"]'
CHECK = '[data-check-updates]'
RAIL_VERSION = '.rail-version'
TITLE = '#update-title'
TEXT = '#update-text'
DIALOG_BUTTONS = '.dialog-actions button'
BANNER = '.update-banner'
SELECTORS = [LIST, CHECK, RAIL_VERSION, TITLE, TEXT, DIALOG_BUTTONS, BANNER]

# How long each step may take on a loaded machine: the testbed's packages,
# the window's start, one click's effect, the download and hand-over, the
# updater's whole run.
TESTBED_WAIT = 400
START_WAIT = 120
STEP_WAIT = 45
HANDOVER_WAIT = 180
UPDATER_WAIT = 300
DECLINED = "Quorvantide could not start the update installer. The installed version is unchanged."
RESTART = "Quorvantide was updated. Restart Windows to finish the update."
PREVIOUS_FAILED = (f"Quorvantide could not confirm completion of the previous update. Installed version: {VERSION_A}. "
                   "Check for updates or contact support.")

# How long a second start is watched for a report it must not show.
QUIET_WATCH = 8

# --- Every version of the updater's record. ---

class RecordWrites:
    """Each record file completed in a folder, as its writer closed it: the
    kernel (fanotify) queues every close of a file written on the folder's
    mount with a descriptor of that file, so a version replaced at once is
    read all the same, and none is missed however busy the computer is."""

    CLOSE_WRITE = 0x08
    MARK_ADD = 0x01
    MARK_MOUNT = 0x10
    INIT_CLOEXEC = 0x01
    INIT_NONBLOCK = 0x02
    EVENT = struct.Struct("=IBBHQii")  # length, version, -, header length, mask, fd, pid

    def __init__(self, folder):
        self.folder = os.path.realpath(folder)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        self.fd = libc.fanotify_init(self.INIT_CLOEXEC | self.INIT_NONBLOCK, os.O_RDONLY | os.O_CLOEXEC)
        if self.fd < 0:
            raise Failure(f"fanotify: {os.strerror(ctypes.get_errno())}")
        # The folder may not be there yet: its mount is.
        mounted = Path(self.folder)
        while not mounted.exists():
            mounted = mounted.parent
        if libc.fanotify_mark(self.fd, self.MARK_ADD | self.MARK_MOUNT, self.CLOSE_WRITE, -100,
                              str(mounted).encode()) != 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise Failure(f"fanotify on {mounted}: {os.strerror(error)}")

    def records(self, timeout):
        """The records completed since the last call, in order, waiting up
        to timeout seconds for the first."""
        select.select([self.fd], [], [], timeout)
        found = []
        while True:
            try:
                events = os.read(self.fd, 64 * 1024)
            except BlockingIOError:
                return found
            offset = 0
            while offset + self.EVENT.size <= len(events):
                length, _, _, _, _, fd, _ = self.EVENT.unpack_from(events, offset)
                offset += length
                if fd < 0:
                    continue
                try:
                    path = os.readlink(f"/proc/self/fd/{fd}").removesuffix(" (deleted)")
                    if os.path.dirname(path) == self.folder:
                        record = json.loads(os.pread(fd, 1 << 20, 0))
                        if isinstance(record, dict):
                            found.append(record)
                except (OSError, ValueError):
                    pass
                finally:
                    os.close(fd)

    def close(self):
        os.close(self.fd)


# --- Stage 1, as CI runs it: a mount namespace of the run's own. ---

# CTest counts a run that ends with this as skipped (SKIP_RETURN_CODE), and
# the skipped-test summary reads the "skipped: <reason>" line before it.
SKIPPED = 77


def run_outside(args):
    if os.geteuid() != 0:
        log("skipped: the installer stand-ins install as root")
        return SKIPPED
    command = ["unshare", "--mount", "--propagation", "private", sys.executable, __file__, "--namespace",
               "--testbed", args.testbed,
               "--preview-catalog", args.preview_catalog, "--artifacts", args.artifacts] + slow_flag(args)
    return subprocess.run(command).returncode


# --- Stage 2, in the namespace: the account, the trust store, the machine. ---

def free_id():
    """An id that no account and no group has."""
    for candidate in range(47100, 48000):
        try:
            pwd.getpwuid(candidate)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(candidate)
            continue
        except KeyError:
            return candidate
    raise Failure("no free account id")


def bind(source, target):
    subprocess.run(["mount", "--bind", str(source), str(target)], check=True)


def own_etc(layer):
    """A layer of this namespace's own (a tmpfs) to lay over /etc; returns
    its upper folder, where the files that differ from the computer's go."""
    layer.mkdir(mode=0o755)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,nosuid,nodev", "tmpfs", str(layer)], check=True)
    (layer / "upper").mkdir(mode=0o755)
    (layer / "work").mkdir(mode=0o700)
    return layer / "upper"


def mount_own_etc(layer):
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir=/etc,upperdir={layer / 'upper'},workdir={layer / 'work'}", "/etc"], check=True)


def run_namespace(args):
    artifacts = Path(args.artifacts)
    artifacts.mkdir(parents=True, exist_ok=True)
    top = Path(tempfile.mkdtemp(prefix="qv-self-update-"))
    testbed = None
    try:
        os.chmod(top, 0o755)
        uid = free_id()
        # The home is reached through a link root owns, as under a /home
        # that links to /var/home: the program and the updater follow it.
        (top / "var/home").mkdir(parents=True, mode=0o755)
        os.chmod(top / "var", 0o755)
        (top / "var/home/qvupdate").mkdir(mode=0o700)
        os.chown(top / "var/home/qvupdate", uid, uid)
        (top / "home").symlink_to(top / "var/home")
        home = top / "home/qvupdate"
        # The account exists for this namespace alone, in an upper layer
        # over /etc as the testbed lays its desktop account: a rename over
        # the computer's account files (useradd, another run's test) changes
        # the layer below, where a bind mount of the files would be detached.
        upper = own_etc(top / "etc-layer")
        (upper / "passwd").write_text(Path("/etc/passwd").read_text() +
                                      f"qvupdate:x:{uid}:{uid}:Update tester:{home}:/bin/sh\n")
        (upper / "group").write_text(Path("/etc/group").read_text() + f"qvupdate:x:{uid}:\n")
        os.chmod(upper / "passwd", 0o644)
        os.chmod(upper / "group", 0o644)
        mount_own_etc(top / "etc-layer")
        if Path("/run/user").is_dir():
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run/user"], check=True)
            runtime = Path(f"/run/user/{uid}")
            runtime.mkdir(mode=0o700)
            os.chown(runtime, uid, uid)

        bed = top / "bed"
        bed.mkdir(mode=0o755)
        log("starting the test machine (A installed, B published)")
        testbed = subprocess.Popen([args.testbed, "--machine", str(bed)], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        url = wait_ready(testbed)
        log(f"the release server is {url}")
        # The signing authority's and the release server's certificates in
        # the system's trust store, for every process of the run.
        bundle = top / "ca-certificates.crt"
        system = Path("/etc/ssl/certs/ca-certificates.crt")
        bundle.write_text((system.read_text() if system.exists() else "") + (bed / "trust.pem").read_text())
        os.chmod(bundle, 0o644)
        if not system.exists():
            raise Failure("no system trust store to extend")
        bind(bundle, system)

        inside = [sys.executable, __file__, "--inside", "--top", str(top), "--uid", str(uid), "--url", url,
                  "--preview-catalog", args.preview_catalog,
                  "--artifacts", args.artifacts] + slow_flag(args)
        # The display's authority file is the account's own (~/.Xauthority),
        # where the program started again for it finds it too.
        return driver.run_on_a_display(inside, dict(os.environ), home / ".Xauthority", 900)
    except (Failure, subprocess.CalledProcessError, OSError) as e:
        log(f"FAILED: {e}")
        return 1
    finally:
        if testbed is not None:
            try:
                testbed.stdin.close()
                testbed.wait(timeout=60)
            except (OSError, subprocess.TimeoutExpired):
                kill(testbed.pid)
                testbed.wait()
        shutil.rmtree(top, ignore_errors=True)


def wait_ready(testbed):
    lines = []
    result = {}

    def read():
        for line in testbed.stdout:
            lines.append(line)
            if line.startswith("testbed: ready "):
                result["url"] = line.split()[2]
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(TESTBED_WAIT)
    if "url" not in result:
        sys.stdout.write("".join(lines))
        raise Failure(f"the test machine was not ready within {TESTBED_WAIT} s")
    # The rest of its output goes on being read, so that it never blocks.
    threading.Thread(target=lambda: [sys.stdout.write(l) for l in testbed.stdout], daemon=True).start()
    return result["url"]


# --- Stage 3, on the virtual display: the session, the prompt, the window. ---

class Run(driver.Page):
    step_wait = STEP_WAIT

    def __init__(self, args):
        self.top = Path(args.top)
        self.uid = int(args.uid)
        self.url = args.url
        self.preview_catalog = args.preview_catalog
        self.artifacts = Path(args.artifacts)
        self.home = self.top / "home/qvupdate"  # through the link
        self.machine = self.top / "bed/machine"
        self.ostrevale = self.machine / "opt/Ostrevale"
        self.program = self.ostrevale / "Quorvantide/Quorvantide.exe"
        self.window_program = self.ostrevale / "libexec/quorvantide-window"
        self.updater_program = self.ostrevale / "Quorvantide/quorvantide-updater.exe"
        self.elevated = self.machine / "var/lib/Ostrevale/Quorvantide/updates"
        self.transactions = self.home / ".config/Ostrevale/Quorvantide/updates/transactions"
        self.elements = self.home / "elements.json"
        self.display = os.environ["DISPLAY"]
        self.session = None
        self.updater = None
        self.updater_id = None
        self.updater_log = None
        self.states = []
        self.state_watch = None
        self.last = None
        self.requests = 0
        self.build_system = None
        # The next hand-over finds its package changed since its proof.
        self.tamper = False

    # The account's processes.

    def as_user(self, command):
        return ["/usr/bin/setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--init-groups", "--reset-env"] + command

    def user_env(self):
        return {
            "HOME": str(self.home), "USER": "qvupdate", "PATH": "/usr/local/bin:/usr/bin:/bin",
            "DISPLAY": self.display, "XAUTHORITY": str(self.home / ".Xauthority"),
            "XDG_RUNTIME_DIR": f"/run/user/{self.uid}",
            "QUORVANTIDE_MACHINE_ROOT": str(self.machine),
            "QUORVANTIDE_PKEXEC": str(self.top / "prompt"),
            "QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH": self.preview_catalog,
            "QUORVANTIDE_LOG_BOUND_CALLS": "1",
            "QUORVANTIDE_TESTMACHINE_RELEASES": self.url,
            "QUORVANTIDE_TESTMACHINE_ELEMENTS": str(self.elements),
            "QUORVANTIDE_TESTMACHINE_SELECT": "\n".join(SELECTORS),
        }

    def sign_in(self):
        """The account's graphical session, as logind records it."""
        os.chown(self.home / ".Xauthority", self.uid, self.uid)
        self.session = subprocess.Popen(self.as_user(["sleep", "3600"]), env={"PATH": "/usr/bin:/bin"})
        sessions = self.machine / "run/systemd/sessions"
        sessions.mkdir(parents=True, exist_ok=True)
        (sessions / "c1").write_text(
            f"UID={self.uid}\nUSER=qvupdate\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=x11\n"
            f"CLASS=user\nSCOPE=session-c1.scope\nDISPLAY={self.display}\nLEADER={self.session.pid}\n")
        log(f"the account {self.uid} is signed in on {self.display} (session leader {self.session.pid})")

    # The prompt and the root helper.

    def set_prompt(self, answer):
        (self.top / "prompt-answer").write_text(answer + "\n")

    def install_prompt(self):
        """The pkexec stand-in: answers as the test said; on "accept" the
        root helper starts the program, and the stand-in tells its caller
        the program's asker is held and ends with an exec, as pkexec does
        when it runs its program."""
        top = self.top
        for fifo in ("elevate", "elevated"):
            os.mkfifo(top / fifo)
            os.chmod(top / fifo, 0o666)
        self.set_prompt("accept")
        prompt = top / "prompt"
        prompt.write_text(
            "#!/bin/sh\n"
            f"[ \"$(cat '{top}/prompt-answer')\" = accept ] || exit 126\n"
            f"echo \"$(id -u) $1 $2\" > '{top}/elevate'\n"
            f"read reply < '{top}/elevated'\n"
            "[ \"$reply\" = started ] || exit 127\n"
            # The updater reads who asked from the helper's asker, held for
            # its whole run: the caller need not wait for that read.
            "kill -URG $PPID\n"
            # pkexec closes what it was given beyond the standard three.
            "exec /bin/sleep 1 3>&-\n")
        os.chmod(prompt, 0o755)
        threading.Thread(target=self.root_helper, daemon=True).start()

    def root_helper(self):
        while True:
            with open(self.top / "elevate") as requests:
                line = requests.readline().split()
            reply = "refused"
            if len(line) == 3 and Path(line[1]) == self.updater_program and int(line[0]) == self.uid:
                self.requests += 1
                self.updater_id = line[2]
                self.states = []
                if self.tamper:
                    self.tamper = False
                    change_the_package(self.transactions / line[2])
                self.updater_log = self.artifacts / f"self-update-updater-{self.requests}.log"
                # Watched from before its start, so that its first record counts.
                writes = RecordWrites(self.elevated)
                out = open(self.updater_log, "w")
                # As pkexec starts it: root, the caller's uid named, nothing
                # else of the caller's environment but the machine's, and
                # the child of a process whose real user is the caller's.
                self.updater = subprocess.Popen(
                    [sys.executable, "-c", ASKER, line[0], line[1], line[2]], stdout=out,
                    stderr=subprocess.STDOUT, cwd="/", start_new_session=True,
                    env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PKEXEC_UID": line[0],
                         "QUORVANTIDE_MACHINE_ROOT": str(self.machine),
                         "QUORVANTIDE_PKEXEC": str(self.top / "prompt"),
                         "QUORVANTIDE_TESTMACHINE_RELEASES": self.url,
                         "QUORVANTIDE_TESTMACHINE_ELEMENTS": str(self.elements),
                         "QUORVANTIDE_TESTMACHINE_SELECT": "\n".join(SELECTORS)})
                out.close()
                reply = "started"
                self.state_watch = threading.Thread(target=self.watch_states, args=(writes,), daemon=True)
                self.state_watch.start()
            log(f"the prompt asked for {line}: {reply}")
            with open(self.top / "elevated", "w") as replies:
                replies.write(reply + "\n")

    def watch_states(self, writes):
        """Every state the updater's record went through, from each version
        of it the updater wrote, until the updater has ended."""
        try:
            while True:
                running = self.updater.poll() is None
                for record in writes.records(0.1 if running else 0):
                    if record.get("transactionID", self.updater_id) != self.updater_id:
                        continue
                    state = record.get("state")
                    if state is not None and (not self.states or self.states[-1] != state):
                        self.states.append(state)
                if not running:
                    return
        finally:
            writes.close()

    # The window.

    def start_window(self, name):
        try:
            self.elements.unlink()
        except FileNotFoundError:
            pass
        log_file = open(self.artifacts / f"self-update-{name}.log", "w")
        # Not under outlive_check: the hand-over leaves the prompt running
        # on purpose, as pkexec goes on as the updater; and the updater, not
        # the window, starts the next one.
        process = subprocess.Popen(self.as_user(["env"] + [f"{k}={v}" for k, v in self.user_env().items()]
                                                + [str(self.program)]),
                                   stdout=log_file, stderr=subprocess.STDOUT)
        log_file.close()
        log(f"started {name} (process {process.pid})")
        return process

    def dialog(self, record):
        titles = self.texts(record, TITLE)
        return (titles[0], (self.texts(record, TEXT) or [""])[0]) if titles else None

    # The machine.

    def window_processes(self):
        """The account's processes of the installed window program."""
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                exe = os.readlink(entry / "exe")
                owner = entry.stat().st_uid
            except OSError:
                continue
            if exe.removesuffix(" (deleted)") == str(self.window_program):
                found.append((int(entry.name), owner))
        return found

    def close(self):
        if self.session is not None:
            kill(self.session.pid)
            self.session.wait()
        for pid, _ in self.window_processes():
            kill(pid)
        if self.updater is not None and self.updater.poll() is None:
            kill(-self.updater.pid)  # the asker's group, the updater in it
            self.updater.wait()


class Relaunched:
    """A window the updater started, watched through /proc."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        if self.returncode is None and not running(self.pid):
            self.returncode = 0
        return self.returncode


def use_msiexec(run, code):
    """The machine's msiexec: the stand-in (0), or one that ends with code."""
    system = run.machine / "usr/lib/quorvantide/system"
    if system.is_symlink():
        run.build_system = Path(os.readlink(system))
        system.unlink()
        (system / "WindowsPowerShell/v1.0").mkdir(parents=True)
        (system / "WindowsPowerShell/v1.0/powershell.exe").symlink_to(
            run.build_system / "WindowsPowerShell/v1.0/powershell.exe")
    msiexec = system / "msiexec.exe"
    msiexec.unlink(missing_ok=True)
    if code == 0:
        msiexec.symlink_to(run.build_system / "msiexec.exe")
    else:
        msiexec.write_text(f"#!/bin/sh\nexit {code % 256}\n")
        os.chmod(msiexec, 0o755)


# What a transaction folder keeps besides its package: the record and the
# lock its hand-over holds while the program that started it runs.
# A transaction's records of the user: the record, the hand-over's lock, and
# the mark that its outcome was told.
USER_RECORDS = ("transaction.json", ".handover.lock", ".told")


def change_the_package(folder):
    """One byte of the staged package flipped in place, as a process of the
    user could between the program's proof and the updater's."""
    packages = [p for p in folder.iterdir() if p.name not in USER_RECORDS]
    if len(packages) != 1:
        raise Failure(f"the transaction {folder.name} stages {packages}")
    with open(packages[0], "r+b") as package:
        package.seek(packages[0].stat().st_size // 2)
        byte = package.read(1)
        package.seek(-1, os.SEEK_CUR)
        package.write(bytes([byte[0] ^ 1]))
    log(f"changed {packages[0].name} of {folder.name}")


def gate_msiexec(run):
    """The msiexec stand-in, held before it starts until the test lets it go."""
    system = run.machine / "usr/lib/quorvantide/system"
    gate = run.top / "msiexec-gate"
    held = run.top / "msiexec-held"
    os.mkfifo(gate, 0o600)
    msiexec = system / "msiexec.exe"
    msiexec.unlink(missing_ok=True)
    msiexec.write_text(f"#!/bin/sh\nexec 3<>'{gate}'\necho held > '{held}'\nread line <&3\nexec 3<&-\n"
                       f"exec '{run.build_system / 'msiexec.exe'}' \"$@\"\n")
    os.chmod(msiexec, 0o755)


def second_updater_while_installing(run):
    """While the updater is held in msiexec, a second one for the same
    transaction ends at once and changes nothing."""
    held = run.top / "msiexec-held"
    deadline = time.monotonic() + UPDATER_WAIT
    while not held.exists():
        if run.updater.poll() is not None or time.monotonic() > deadline:
            raise Failure("the updater never reached msiexec")
        time.sleep(0.05)
    # Asked for by the account, as the first.
    second = subprocess.run([sys.executable, "-c", ASKER, str(run.uid), str(run.updater_program), run.updater_id],
                            cwd="/", stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=UPDATER_WAIT,
                            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PKEXEC_UID": str(run.uid),
                                 "QUORVANTIDE_MACHINE_ROOT": str(run.machine)})
    if (second.returncode, second.stdout) != (1, "quorvantide-updater: another replacement is active\n"):
        raise Failure(f"a second updater ended with {second.returncode}: {second.stdout!r}")
    if run.updater.poll() is not None:
        raise Failure("the first updater ended while the second ran")
    log("a second updater ends at once: another replacement is active")
    with open(run.top / "msiexec-gate", "w") as gate:
        gate.write("go\n")


def offered(run, window):
    # Until the check answers, the page may still show the report it had.
    def answered(record):
        shown = run.dialog(record)
        if shown and shown[0] in ("Quorvantide update failed", "Updates unavailable"):
            raise Failure(f"the check says {shown}")
        return shown if shown and shown[0] == "Quorvantide update available" else None

    shown = run.wait("the update offered", STEP_WAIT, answered, window)
    if shown != ("Quorvantide update available", f"Version {VERSION_B} is ready to install."):
        raise Failure(f"the dialog says {shown}")
    log(f"the dialog offers {VERSION_B}")


def retry_until_handed_over(run, window, asked):
    """Retry; once the update is offered again, Install Now."""
    run.click("Retry", DIALOG_BUTTONS, "Retry", window)
    deadline = time.monotonic() + HANDOVER_WAIT
    while window.poll() is None and run.requests == asked:
        record = run.record()
        if record is not None and run.dialog(record) and run.dialog(record)[0] == "Quorvantide update available":
            run.last = record
            run.click("Install Now", DIALOG_BUTTONS, "Install Now", window)
            return
        if time.monotonic() > deadline:
            raise Failure(f"Retry did not hand over within {HANDOVER_WAIT} s; the page showed {run.shown()}")
        time.sleep(0.1)


def decline_the_prompt(run, a):
    """The prompt dismissed: A stays, says so, and nothing runs as root."""
    run.set_prompt("decline")
    run.click("Install Now", DIALOG_BUTTONS, "Install Now", a)
    failed = run.wait("the declined hand-over reported", HANDOVER_WAIT,
                      lambda r: run.dialog(r) if run.dialog(r) and run.dialog(r)[0] == "Quorvantide update failed"
                      else None, a)
    if failed[1] != DECLINED:
        raise Failure(f"the declined prompt is reported as {failed}")
    if run.requests != 0 or a.poll() is not None:
        raise Failure("a declined prompt started the updater or closed the window")
    log(f"the declined prompt is reported: {failed[1]}")
    run.set_prompt("accept")


def hand_over(run, window, requests, while_installing=None):
    """The window closes for the updater, which runs to its end."""
    deadline = time.monotonic() + HANDOVER_WAIT
    while window.poll() is None:
        record = run.record()
        if record is not None:
            run.last = record
            shown = run.dialog(record)
            if shown and shown[0] == "Quorvantide update failed":
                raise Failure(f"the hand-over failed: {shown[1]}")
        if time.monotonic() > deadline:
            raise Failure(f"the window did not close within {HANDOVER_WAIT} s; the page showed {run.shown()}")
        time.sleep(0.1)
    if window.returncode != 0:
        raise Failure(f"the window ended with status {window.returncode}")
    if run.requests != requests or run.updater is None:
        raise Failure(f"the prompt was asked {run.requests} times for the updater, not {requests}")
    log(f"the window closed for the updater (transaction {run.updater_id})")
    try:
        run.elements.unlink()
    except FileNotFoundError:
        pass
    if while_installing is not None:
        while_installing(run)
    try:
        code = run.updater.wait(timeout=UPDATER_WAIT)
    except subprocess.TimeoutExpired:
        raise Failure(f"the updater did not end within {UPDATER_WAIT} s")
    run.state_watch.join()
    said = run.updater_log.read_text().strip()
    log(f"the updater ended with {code}: {said!r}; states seen {run.states}")
    record = run.elevated / f"{run.updater_id}.json"
    return code, said, json.loads(record.read_text()) if record.exists() else None


def relaunched(run, what):
    """The one window program the updater started, the account's own, and
    the report it shows."""
    told = run.wait(f"{what}'s report", START_WAIT, lambda r: run.dialog(r))
    started = run.window_processes()
    if len(started) != 1 or started[0][1] != run.uid:
        raise Failure(f"the window program runs as {started}, not once as the account {run.uid}")
    return Relaunched(started[0][0]), told


def states_in_order(run, expected):
    if run.states != expected:
        raise Failure(f"the updater's record went through {run.states}, not {expected}")


def update_from_the_window(run):
    a = run.start_window("a")
    run.wait("the product list", START_WAIT, lambda r: r["elements"].get(LIST), a)
    # The list may be the document's own before the page has drawn its
    # rail, and the rail tells the version once the program has answered.
    want = [f"Version {VERSION_A}"]
    versions = run.wait(f"the rail's {want[0]}", START_WAIT, lambda r: run.texts(r, RAIL_VERSION) == want and want, a)
    log(f"A's window shows {versions[0]}")
    run.click("Check for updates", CHECK, "Check for updates", a)
    offered(run, a)

    # Declined, then accepted on Retry, with msiexec failing: A is started
    # again and reports the failure.
    decline_the_prompt(run, a)
    use_msiexec(run, 1603)
    retry_until_handed_over(run, a, 0)
    code, said, record = hand_over(run, a, 1)
    if code != 1 or said != "appupdate: replacement failed at msi-install":
        raise Failure(f"the updater with msiexec failing ended with {code}: {said!r}")
    if (record.get("state"), record.get("failureStage"), record.get("failureCode")) != ("failed", "msi-install", 1603):
        raise Failure(f"the updater's record says {record}")
    states_in_order(run, ["replacing", "failed"])
    again, told = relaunched(run, "A started again")
    if told != ("Quorvantide update failed", PREVIOUS_FAILED):
        raise Failure(f"A started again says {told}")
    log(f"A started again says: {told[1]}")

    # The package changed after its download: refused before the lock and
    # before any record; A is started again and says so.
    run.tamper = True
    use_msiexec(run, 0)
    retry_until_handed_over(run, again, 1)
    code, said, record = hand_over(run, again, 2)
    if code != 1 or not said.startswith("appupdate: downloaded artifact is not trusted") or record is not None:
        raise Failure(f"the updater with a changed package ended with {code} ({said!r}): {record}")
    if run.states or [p.get("version") for p in product_records(run.machine)
                      if p.get("productName") == "Quorvantide"] != [VERSION_A]:
        raise Failure(f"a changed package was installed: {run.states}")
    again, told = relaunched(run, "A started again")
    if told != ("Quorvantide update failed", PREVIOUS_FAILED):
        raise Failure(f"A started again after a changed package says {told}")
    log(f"A started again says: {told[1]}")

    # msiexec asks for a restart (3010): the update counts as installed,
    # nothing is started; the user's next start says a restart is due.
    use_msiexec(run, 3010)
    retry_until_handed_over(run, again, 2)
    code, said, record = hand_over(run, again, 3)
    if code != 0 or record.get("state") != "awaiting-confirmation" or record.get("restartRequired") is not True:
        raise Failure(f"the updater with msiexec asking for a restart ended with {code} ({said!r}): {record}")
    states_in_order(run, ["replacing", "installed", "awaiting-confirmation"])
    watch_until = time.monotonic() + QUIET_WATCH
    while time.monotonic() < watch_until:
        if run.window_processes():
            raise Failure(f"the program was started although a restart is due: {run.window_processes()}")
        time.sleep(0.1)
    restarted = run.start_window("a-restart")
    told = run.wait("the restart reported", START_WAIT, lambda r: run.dialog(r), restarted)
    if told != ("Quorvantide updated", RESTART):
        raise Failure(f"the start after a restart-asking install says {told}")
    log(f"nothing was started; the next start says: {told[1]}")
    run.click("Close", DIALOG_BUTTONS, "Close", restarted)
    run.click("Check for updates", CHECK, "Check for updates", restarted)
    offered(run, restarted)

    # Accepted with the real installer; a second updater meanwhile ends at once.
    use_msiexec(run, 0)
    gate_msiexec(run)
    run.click("Install Now", DIALOG_BUTTONS, "Install Now", restarted)
    code, said, record = hand_over(run, restarted, 4, second_updater_while_installing)
    if code != 0:
        raise Failure(f"the updater failed ({code}): {said}")
    if record.get("state") != "awaiting-confirmation" or record.get("targetVersion") != VERSION_B:
        raise Failure(f"the updater's record says {record}")
    states_in_order(run, ["replacing", "installed", "awaiting-confirmation"])
    products = [p for p in product_records(run.machine) if p.get("productName") == "Quorvantide"]
    if [p.get("version") for p in products] != [VERSION_B]:
        raise Failure(f"the installer records {products}")

    # B, started by the updater as the account, reports once.
    b, told = relaunched(run, "B")
    if told != ("Quorvantide updated", SUCCESS):
        raise Failure(f"B's dialog says {told}")
    versions = run.texts(run.last, RAIL_VERSION)
    log(f"B ({versions}) says: {told[1]}")
    if versions and versions != [f"Version {VERSION_B}"]:
        raise Failure(f"B's window shows {versions}")
    kill(b.pid)
    windows_end(run, "B did not end")

    # A second start says nothing.
    quiet_start(run, "b-again", "the second start", run.dialog, "the second start reports nothing")


def check_nothing_left(run):
    tid = run.updater_id
    # The user's records may stay; no package staged for any of the
    # attempts (declined, failed, installed) does.
    left = sorted(str(p.relative_to(run.transactions)) for p in run.transactions.glob("*/*")
                  if p.name not in USER_RECORDS)
    if left:
        raise Failure(f"the user's transactions folder still holds {left}")
    copy = run.ostrevale / f".Quorvantide-update-{tid}.msi"
    if copy.exists():
        raise Failure(f"the protected copy {copy} is left")
    left = [str(p) for folder in (run.elevated, run.transactions) if folder.exists()
            for p in folder.rglob("*.tmp")]
    if left:
        raise Failure(f"temporary files are left: {left}")
    logs = list(run.elevated.glob("*.log"))
    if not logs:
        raise Failure(f"no installer log in {run.elevated}")
    for path in logs:
        st = path.stat()
        if st.st_uid != 0 or st.st_mode & 0o077:
            raise Failure(f"the log {path.name} is not root's alone ({st.st_uid}, {oct(st.st_mode)})")
        if st.st_size > 1 << 20:
            raise Failure(f"the log {path.name} holds {st.st_size} bytes")
    replacement_lock_free(run)
    log("no package, protected copy or temporary file is left; the log is root's; the lock is free")


# --- The slow case: a second window of A open at the hand-over. ---

STILL_RUNNING = "quorvantide-updater: Quorvantide is still running"
# How long the updater waits for the program's exit (platformsteps/exit_wait.cpp).
EXIT_DEADLINE = 30
# What a window of A may show once the failure was told: B is still
# published, and a start-up check offers it.
OFFER = ("Quorvantide update available", f"Version {VERSION_B} is ready to install.")


def windows_end(run, failure, show_processes=False):
    """Waits until no window of the program runs."""
    deadline = time.monotonic() + STEP_WAIT
    while run.window_processes():
        if time.monotonic() > deadline:
            raise Failure(f"{failure}: {run.window_processes()}" if show_processes else failure)
        time.sleep(0.1)


def quiet_start(run, name, which, reports, quiet):
    """Starts a window that must show its list and, for a while, no report
    (reports(record) gives what it would tell), then closes it."""
    window = run.start_window(name)
    run.wait("the product list", START_WAIT, lambda r: r["elements"].get(LIST), window)
    watch_until = time.monotonic() + QUIET_WATCH
    while time.monotonic() < watch_until:
        record = run.record()
        if record is not None and reports(record):
            raise Failure(f"{which} reports {run.dialog(record)}")
        time.sleep(0.1)
    log(quiet)
    for pid, _ in run.window_processes():
        kill(pid)
    window.wait(timeout=STEP_WAIT)


def told_again(run, record):
    """A dialog other than the offer, which the failure's report would be."""
    shown = run.dialog(record)
    return shown if shown and shown != OFFER else None


def slow_flag(args):
    return ["--slow"] if args.slow else []


def start_other_window(run, name, elements):
    """A window of A for the account that keeps its element boxes in a file
    of its own."""
    env = dict(run.user_env(), QUORVANTIDE_TESTMACHINE_ELEMENTS=str(elements))
    log_file = open(run.artifacts / f"self-update-{name}.log", "w")
    process = subprocess.Popen(run.as_user(["env"] + [f"{k}={v}" for k, v in env.items()] + [str(run.program)]),
                               stdout=log_file, stderr=subprocess.STDOUT)
    log_file.close()
    log(f"started {name} (process {process.pid})")
    return process


def watch_other(run, what, seconds, elements, process, check):
    """check(record) of the other window's elements until it gives a value;
    None once seconds have passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise Failure(f"the other window ended (status {process.returncode}) while {what}")
        try:
            record = json.loads(elements.read_text())
        except (OSError, ValueError):
            record = None
        found = check(record) if record is not None else None
        if found:
            return found
        time.sleep(0.1)
    return None


def installed_files(run):
    return {str(p.relative_to(run.ostrevale)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(run.ostrevale.rglob("*")) if p.is_file()}


def boot_seconds_started(pid):
    """When the process started, on the boot clock."""
    try:
        ticks = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        raise Failure(f"the updater (process {pid}) is not running")
    return ticks / os.sysconf("SC_CLK_TCK")


def replacement_lock_free(run):
    locks = list(run.machine.glob("**/replacement.lock"))
    if len(locks) != 1:
        raise Failure(f"replacement locks: {locks}")
    with open(locks[0], "r+") as lock:
        try:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise Failure("the replacement lock is held")


def exit_wait_gives_up(run):
    other_elements = run.home / "elements-other.json"
    # The window left open first: the one mapped last lies on top, where the
    # clicks go.
    other = start_other_window(run, "a-other", other_elements)
    if not watch_other(run, "starting", START_WAIT, other_elements, other, lambda r: r["elements"].get(LIST)):
        raise Failure(f"the other window of A shows no product list within {START_WAIT} s")
    before = installed_files(run)
    a = run.start_window("a")
    run.wait("the product list", START_WAIT, lambda r: r["elements"].get(LIST), a)
    run.click("Check for updates", CHECK, "Check for updates", a)
    offered(run, a)
    run.click("Install Now", DIALOG_BUTTONS, "Install Now", a)

    started = {}
    code, said, record = hand_over(run, a, 1, lambda r: started.update(at=boot_seconds_started(r.updater.pid)))
    waited = time.clock_gettime(time.CLOCK_BOOTTIME) - started["at"]
    if (code, said) != (1, STILL_RUNNING):
        raise Failure(f"the updater with a window of A open ended with {code}: {said!r}")
    if waited < EXIT_DEADLINE:
        raise Failure(f"the updater gave up after {waited:.1f} s, before its {EXIT_DEADLINE} s")
    if record is None or (record.get("state"), record.get("failureStage"), record.get("failureCode"),
                          record.get("targetVersion")) != ("failed", "wait-for-exit", None, VERSION_B):
        raise Failure(f"the updater's record says {record}")
    states_in_order(run, ["failed"])
    log(f"the updater gave up after {waited:.1f} s with the other window open")
    if other.poll() is not None:
        raise Failure(f"the window left open ended (status {other.returncode})")

    # The updater started A again: it says the update failed, the window
    # left open says nothing.
    told = run.wait("A started again's report", START_WAIT, lambda r: run.dialog(r))
    if told != ("Quorvantide update failed", PREVIOUS_FAILED):
        raise Failure(f"A started again says {told}")
    windows = run.window_processes()
    again = [pid for pid, _ in windows if pid != other.pid]
    if len(windows) != 2 or len(again) != 1 or any(uid != run.uid for _, uid in windows):
        raise Failure(f"the window program runs as {windows}, not the open one and A started again as {run.uid}")
    log(f"A started again (process {again[0]}) says: {told[1]}")
    spoke = watch_other(run, "watched", QUIET_WATCH, other_elements, other, lambda r: told_again(run, r))
    if spoke:
        raise Failure(f"the window left open reports {spoke}")
    log("the window left open reports no failure")
    for pid in again:
        kill(pid)
    kill(other.pid)
    other.wait(timeout=STEP_WAIT)
    windows_end(run, "the windows of A did not end", show_processes=True)

    # The next start says nothing.
    quiet_start(run, "a-next", "the next start", lambda record: told_again(run, record),
                "the next start reports no failure")

    # Nothing was installed, and nothing of the attempt is left.
    versions = [p.get("version") for p in product_records(run.machine) if p.get("productName") == "Quorvantide"]
    if versions != [VERSION_A]:
        raise Failure(f"the installer records Quorvantide {versions}")
    copy = run.ostrevale / f".Quorvantide-update-{run.updater_id}.msi"
    if copy.exists():
        raise Failure(f"the protected copy {copy} is left")
    after = installed_files(run)
    if after != before:
        changed = sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))
        raise Failure(f"the installed files changed: {changed}")
    left = sorted(str(p.relative_to(run.transactions)) for p in run.transactions.glob("*/*")
                  if p.name not in USER_RECORDS)
    if left:
        raise Failure(f"the reported transaction still stages {left}")
    replacement_lock_free(run)
    log(f"A {VERSION_A} is still installed, its files unchanged; no package or protected copy is left; "
        "the lock is free")


def run_inside(args):
    run = Run(args)
    failure = None
    try:
        run.sign_in()
        run.install_prompt()
        if args.slow:
            exit_wait_gives_up(run)
        else:
            update_from_the_window(run)
            check_nothing_left(run)
    except Failure as f:
        failure = f
    finally:
        run.close()
        for path in sorted(run.artifacts.glob("self-update-*.log")):
            sys.stdout.write(f"--- {path.name}\n{path.read_text(errors='replace')}")
    if failure is not None:
        log(f"FAILED: {failure}")
        return 1
    log("the updater gave up on a window of A left open" if args.slow else "A updated itself to B from its window")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testbed")
    parser.add_argument("--preview-catalog", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--namespace", action="store_true")
    parser.add_argument("--inside", action="store_true")
    parser.add_argument("--top")
    parser.add_argument("--uid")
    parser.add_argument("--url")
    parser.add_argument("--slow", action="store_true")
    args = parser.parse_args()
    if args.inside:
        return run_inside(args)
    if args.namespace:
        return run_namespace(args)
    return run_outside(args)


if __name__ == "__main__":
    sys.exit(main())
