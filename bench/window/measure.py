"""Times, from process start, until each program reports its page shown.

Runs the program and the bare window alternately on one virtual display,
each round in both orders' turn, and prints the medians and the ratio, then
the trace of the start: for each step either program reports (its trace
lines, on the monotonic clock this script shares), the median time from
process start at which it first happened.
    measure.py <rounds> <target ratio> <display> <work folder> -- ours... -- bare...
"""
import os
import re
import signal
import statistics
import subprocess
import sys
import time

MARKERS = {
    "ours": b"quorvantide: smoke: the page shows a bound answer",
    "bare": b"bare: the page is shown",
}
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
    rounds, target, display, work = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
    rest = sys.argv[5:]
    split = rest.index("--", 1)
    commands = {"ours": rest[1:split], "bare": rest[split + 1:]}
    times = {"ours": [], "bare": []}
    traces = {"ours": {}, "bare": {}}
    for round_index in range(rounds + 1):
        order = ["ours", "bare"] if round_index % 2 == 0 else ["bare", "ours"]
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
            seconds, steps = run_once(name, commands[name], env, os.path.join(work, name + ".log"))
            if round_index > 0:  # the first round only warms the caches
                times[name].append(seconds)
                for step, at in steps.items():
                    traces[name].setdefault(step, []).append(at)
    ours = statistics.median(times["ours"]) * 1000
    bare = statistics.median(times["bare"]) * 1000
    ratio = ours / bare
    print("window, start to product list shown: "
          f"ours {ours:.0f} ms  bare {bare:.0f} ms  ratio {ratio:.2f}  (medians of {rounds}; target {target})")
    print("  ours: " + " ".join(f"{t * 1000:.0f}" for t in times["ours"]))
    print("  bare: " + " ".join(f"{t * 1000:.0f}" for t in times["bare"]))
    for name in ("ours", "bare"):
        if not traces[name]:
            continue
        print(f"  trace of {name}, median ms from process start (runs that reached the step):")
        medians = sorted((statistics.median(at) * 1000, step, len(at)) for step, at in traces[name].items())
        for ms, step, count in medians:
            print(f"    {ms:7.0f}  {step}" + ("" if count == rounds else f"  ({count} of {rounds})"))
    return 1 if ratio > target else 0


if __name__ == "__main__":
    sys.exit(main())
