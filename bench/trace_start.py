#!/usr/bin/env python3
"""Where the time from exec to the first paint goes: each subject started
under strace (system calls of every process and thread, with times), the
milestones of its start read from the trace, medians over the runs. Run by
bench/trace-start.sh inside the benchmark's world.

  trace_start.py --program P --floor F --probe JS --page DIR --work DIR --runs N

strace stops each traced call, so every time here is longer than in
make bench; what counts is the order and the gaps, and the difference
between the program and the floor.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

# (milestone, pattern on one traced line, whose process: "root" or "any",
# which match: "first", or "last" before the display is opened, or the
# n-th). Each needs the calls its pattern is about to be traced.
MILESTONES = [
    ("libraries loaded", re.compile(r'openat\(.*\.so[.0-9]*"'), "root", "last"),
    ("sandbox check (bwrap) started", re.compile(r'execve\("[^"]*bwrap", \[[^]]*"true"'), "any", "first"),
    ("display opened", re.compile(r'connect\(.*X11-unix'), "root", "first"),
    ("session bus connected", re.compile(r'connect\(.*(dbus|bus)'), "root", "first"),
    ("dark style asked (portal)", re.compile(r'ReadOne'), "root", "first"),
    ("network process started", re.compile(r'execve\("[^"]*WebKitNetworkProcess"'), "any", "first"),
    ("sandbox's D-Bus proxy started", re.compile(r'execve\("[^"]*xdg-dbus-proxy"'), "any", "first"),
    ("web process's bwrap started", re.compile(r'execve\("[^"]*bwrap", \[[^]]*WebKitWebProcess'), "any", "first"),
    ("web process started", re.compile(r'execve\("[^"]*WebKitWebProcess"'), "any", "first"),
    ("bus name requested", re.compile(r'RequestName'), "root", "first"),
    ("keyring asked (Secret Service)", re.compile(r'OpenSession'), "root", "first"),
    ("first paint", re.compile(r'write\(2, "first-paint'), "root", "first"),
]

# Two traces of every start: the light one stops the processes only at
# exec and at writes, so its times are close to an untraced start's; the
# full one also sees files opened, connections and D-Bus messages.
LIGHT = "execve,write,clone,clone3"
FULL = "execve,openat,connect,sendmsg,write,clone,clone3"

LINE = re.compile(r'^(\d+)\s+(\d+\.\d+)\s+(.*)$')


def traced_start(argv, env, out, calls=FULL):
    """One start under strace, ended once the first-paint marker is out."""
    # Only the calls traced stop the process (--seccomp-bpf): the others run
    # at full speed.
    strace = ["strace", "-f", "--seccomp-bpf", "-ttt", "-s", "256", "-o", out,
              "-e", "trace=" + calls, "-e", "signal=none"]
    seen = threading.Event()
    proc = subprocess.Popen(strace + argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)

    def watch():
        for raw in proc.stderr:
            if bench.MARKER.encode() in raw:
                seen.set()
        seen.set()

    threading.Thread(target=watch, daemon=True).start()
    ok = seen.wait(120)
    time.sleep(0.5)  # the marker's own write is in the trace
    bench.end_tree(proc)
    if not ok:
        raise RuntimeError(f"no first paint from {argv[0]} under strace")


def milestones(trace):
    """Milliseconds from the exec to each milestone of one trace. A thread
    counts as its process (clone with CLONE_THREAD)."""
    root, start, found, display = None, None, {}, None
    last, group = {}, {}
    with open(trace, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            tid, t, call = int(m.group(1)), float(m.group(2)), m.group(3)
            if root is None:
                if call.startswith("execve("):
                    root, start = tid, t
                continue
            pid = group.get(tid, tid)
            if call.startswith(("clone(", "clone3(")):
                child = re.search(r"= (\d+)$", call)
                if child and "CLONE_THREAD" in call:
                    group[int(child.group(1))] = pid
                continue
            for name, pattern, whose, which in MILESTONES:
                if whose == "root" and pid != root:
                    continue
                if not pattern.search(call):
                    continue
                if which == "first":
                    found.setdefault(name, t)
                elif display is None:
                    last[name] = t
            if display is None and "display opened" in found:
                display = found["display opened"]
    found.update(last)
    return {name: (t - start) * 1000 for name, t in found.items()}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--program", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--probe", required=True)
    p.add_argument("--page", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()
    env, program_env = bench.environments()
    subjects = {
        "floor": ([args.floor, args.page, args.probe], env),
        "program": ([args.program], program_env),
    }
    times = {(name, kind): {} for name in subjects for kind in ("light", "full")}
    for i in range(args.runs + 1):  # the first round warms the caches up
        for kind, calls in (("light", LIGHT), ("full", FULL)):
            for name, (argv, e) in subjects.items():
                out = os.path.join(args.work, f"{name}-{kind}-{i}.trace")
                traced_start(argv, e, out, calls)
                if i == 0:
                    continue
                for milestone, ms in milestones(out).items():
                    times[(name, kind)].setdefault(milestone, []).append(ms)
    print(f"Milliseconds from exec, medians of {args.runs} starts of each under strace "
          "(light: exec and writes traced; full: files, connections and D-Bus messages too):\n")
    columns = [("floor", "light"), ("program", "light"), ("floor", "full"), ("program", "full")]
    print("| milestone | " + " | ".join(f"{n}, {k}" for n, k in columns) + " |")
    print("|---|" + "---|" * len(columns))

    def median_of(column, m):
        xs = times[column].get(m)
        return statistics.median(xs) if xs and len(xs) * 2 > args.runs else None

    def at(m):
        for column in (("program", "full"), ("floor", "full")):
            if (v := median_of(column, m)) is not None:
                return v
        return 1e9

    for m in sorted((m[0] for m in MILESTONES), key=at):
        cells = [median_of(c, m) for c in columns]
        if any(c is not None for c in cells):
            print(f"| {m} | " + " | ".join("–" if c is None else f"{c:.0f}" for c in cells) + " |")


if __name__ == "__main__":
    main()
