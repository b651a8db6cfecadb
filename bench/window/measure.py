"""Times, from process start, until each program reports its page shown.

Runs the program ("ours"), the same program without the self-update
("without") and the bare window in turn on one virtual display, each round
in another order, and prints the medians and two ratios (ours against the
bare window, ours against the program without the self-update), then the
trace of the start: for each step a program reports (its trace lines, on
the monotonic clock this script shares), the median time from process start
at which it first happened. The homes of both programs hold the same
transaction folders of earlier self-updates (--transactions N), which the
self-update's start-up check looks through.
    measure.py <rounds> <bare target> <without target> <display> <work folder> <transactions>
               -- ours... -- without... -- bare...
"""
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

MARKERS = {
    "ours": b"quorvantide: smoke: the page shows a bound answer",
    "without": b"quorvantide: smoke: the page shows a bound answer",
    "bare": b"bare: the page is shown",
}
NAMES = ("ours", "without", "bare")


def lay_transactions(config, count):
    """count transaction folders of earlier updates, none of them still to
    be told: succeeded ones, told failures, downloads never handed over."""
    root = os.path.join(config, "Ostrevale", "Quorvantide", "updates", "transactions")
    os.makedirs(root, mode=0o700, exist_ok=True)
    for i in range(count):
        ident = f"{i:032x}"
        folder = os.path.join(root, ident)
        if os.path.isdir(folder):
            continue
        os.mkdir(folder, 0o700)
        kind = i % 4
        record = {"schemaVersion": 1, "transactionID": ident, "installedVersion": f"0.{i % 7}.0",
                  "targetVersion": f"0.{i % 7}.1", "generation": i + 1, "artifactDigest": "sha256:" + "c" * 64,
                  "artifactSignature": "d" * 128, "artifactKind": "msi", "stageFile": "artifact.msi",
                  "state": ["succeeded", "verified", "verified", "failed"][kind]}
        if kind in (1, 3):
            record = {"replacementRequested": True, "failureReported": True, **record}
        if kind == 2:
            fd = os.open(os.path.join(folder, "artifact.msi"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, b"MSI" * 341)
            os.close(fd)
        fd = os.open(os.path.join(folder, "transaction.json"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, json.dumps(record, indent=2).encode())
        os.close(fd)
TRACE = re.compile(rb"(?:quorvantide|bare): trace (\d+\.\d+) (.*?)\s*$")


def run_once(name, argv, env, log):
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, start_new_session=True)
    shown = None
    steps = {}
    with open(log, "ab") as out:
        for line in child.stdout:
            if shown is None and MARKERS[name] in line:
                shown = time.monotonic() - start
            traced = TRACE.search(line)
            if traced:
                steps.setdefault(traced.group(2).decode(errors="replace"), float(traced.group(1)) - start)
            out.write(line)
    try:
        child.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    if shown is None:
        sys.exit(f"window bench: {name} never reported its page shown (see {log})")
    return shown, steps


def main():
    rounds, bare_target, without_target = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    display, work, transactions = sys.argv[4], sys.argv[5], int(sys.argv[6])
    rest = sys.argv[7:]
    splits = [i for i, a in enumerate(rest) if a == "--"]
    commands = {name: rest[splits[k] + 1:(splits[k + 1] if k + 1 < len(splits) else len(rest))]
                for k, name in enumerate(NAMES)}
    times = {name: [] for name in NAMES}
    traces = {name: {} for name in NAMES}
    for round_index in range(rounds + 1):
        shift = round_index % len(NAMES)
        order = NAMES[shift:] + NAMES[:shift]
        for name in order:
            home = os.path.join(work, "home-" + name)
            env = dict(os.environ, DISPLAY=display, HOME=home,
                       XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CACHE_HOME=os.path.join(home, "cache"),
                       XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
                       QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH=os.path.join(
                           home, "data", "Quorvantide", "product-catalog-preview"))
            os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
            if name != "bare":
                os.makedirs(env["XDG_CONFIG_HOME"], mode=0o700, exist_ok=True)
                lay_transactions(env["XDG_CONFIG_HOME"], transactions)
            seconds, steps = run_once(name, commands[name], env, os.path.join(work, name + ".log"))
            if round_index > 0:  # the first round only warms the caches
                times[name].append(seconds)
                for step, at in steps.items():
                    traces[name].setdefault(step, []).append(at)
    ms = {name: statistics.median(times[name]) * 1000 for name in NAMES}
    against_bare = ms["ours"] / ms["bare"]
    against_without = ms["ours"] / ms["without"]
    print(f"window, start to product list shown ({transactions} transaction folders): "
          f"ours {ms['ours']:.0f} ms  without the self-update {ms['without']:.0f} ms  bare {ms['bare']:.0f} ms "
          f"(medians of {rounds})")
    print(f"  ratio against the bare window: {against_bare:.2f}  (target {bare_target})")
    print(f"  ratio against the program without the self-update: {against_without:.3f}  (target {without_target})")
    for name in NAMES:
        print(f"  {name}: " + " ".join(f"{t * 1000:.0f}" for t in times[name]))
    for name in NAMES:
        if not traces[name]:
            continue
        print(f"  trace of {name}, median ms from process start (runs that reached the step):")
        medians = sorted((statistics.median(at) * 1000, step, len(at)) for step, at in traces[name].items())
        for at_ms, step, count in medians:
            print(f"    {at_ms:7.0f}  {step}" + ("" if count == rounds else f"  ({count} of {rounds})"))
    missed = [f"{figure} is {value:.2f}, above its target of {target}" for figure, value, target in (
        ("the ratio against the bare window", against_bare, bare_target),
        ("the ratio against the program without the self-update", against_without, without_target))
        if value > target]
    for line in missed:
        print(f"missed: {line}", file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
