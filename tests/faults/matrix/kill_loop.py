#!/usr/bin/env python3
"""SIGKILL at random moments over the file step of the Codex pair commands.

For enable_codex and reset_chatgpt_login (the two that change auth.json and
config.toml as one unit), through the real `nurelo --stdio` against the
reference relay and the stand-in desktop client, from the folder's
"present" state:

  1. a few runs without faults measure how long the file step lasts, from
     the first temporary file or journal appearing to the journal being
     gone again;
  2. KILLS runs each watch the folder, and once the file step begins, kill
     the program (SIGKILL, no tracer) after a delay drawn uniformly from
     that duration (the median) widened by a quarter;
  3. after every kill the pair is classified as it lies on disk (both old,
     both new, or mixed), then the program is started once with no command
     and the pair is classified again.

A mixed pair after that start is a finding; a mixed pair before it can only
come from a kill between the two renames, which are back to back.

Then, for each command, the kill at each step of the file step (each
temporary file made, each rename and removal, the journal's among them,
aimed with strace as the matrix aims), after which the user writes both
files anew (signs in again, adds a project) and the program is started once
with no command: the user's files must stay exactly as written, whatever
the kill left behind. Exits non-zero on a finding.

It must run inside tests/support/test-session.sh, like matrix.py.

usage: kill_loop.py BUILD_DIR [--kills N] [--command NAME]... [--results FILE] [--seed N]
"""
import argparse
import json
import os
import random
import select
import signal
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import matrix  # noqa: E402  (the same world, program and commands)

PAIR = ("auth.json", "config.toml")
COMMANDS = ("enable_codex", "reset_chatgpt_login")
CALIBRATION_RUNS = 7


def marks_step(name):
    return name.endswith(matrix.TEMP_SUFFIXES) or name.startswith(matrix.JOURNAL)


class Watcher(threading.Thread):
    """Polls the folder while a command runs: when the file step begins and
    when its journal is gone again, in seconds after `start`."""

    def __init__(self, folder: Path, start: float):
        super().__init__(daemon=True)
        self.folder, self.start_at = folder, start
        self.began = self.ended = None
        self.stop = threading.Event()

    def run(self):
        journal_seen = False
        while not self.stop.is_set():
            try:
                names = os.listdir(self.folder)
            except OSError:
                names = []
            now = time.monotonic() - self.start_at
            if self.began is None and any(marks_step(n) for n in names):
                self.began = now
            if matrix.JOURNAL in names:
                journal_seen = True
            elif journal_seen and self.ended is None:
                self.ended = now
                return


# What the user writes after a kill: signed in to Codex again, a project added.
USER_WRITES = {
    "auth.json": b'{\n  "tokens": {"id_token": "signed-in-again", "refresh_token": "new-refresh"}\n}\n',
    "config.toml": b'model = "gpt-5.6-terra"\n\n[projects."/home/me/new"]\ntrust_level = "trusted"\n',
}


class Loop:
    def __init__(self, world, kills, rng):
        self.world, self.kills, self.rng = world, kills, rng
        self.findings = []
        self.rows = []
        self.user_rows = []

    def start(self, cmd):
        """A program with the session restored (when the command needs it)."""
        program = matrix.Program(self.world, [self.world.nurelo, "--stdio"])
        if cmd.signed_in:
            restored = program.call(1, "restore_session", {})
            if not restored or "ok" not in restored:
                program.finish()
                matrix.fail(f"restore_session failed: {restored}")
        return program

    def send(self, program, cmd):
        line = json.dumps({"id": 2, "cmd": cmd.name, "args": cmd.args}) + "\n"
        program.proc.stdin.write(line.encode())
        program.proc.stdin.flush()
        return time.monotonic()

    def pair(self, folder):
        return {n: ((folder / n).read_bytes() if (folder / n).is_file() else None) for n in PAIR}

    @staticmethod
    def classify(files, old, new):
        states = set()
        for n in PAIR:
            if files[n] == old[n] and files[n] == new[n]:
                continue
            states.add("new" if files[n] == new[n] else "old" if files[n] == old[n] else "other")
        if "other" in states:
            return "other"
        if states == {"old", "new"}:
            return "mixed"
        return states.pop() if states else "same"

    def calibrate(self, cmd, folder):
        """How long the file step lasts (the median of the runs: a sync now
        and then takes far longer), and the new pair."""
        lasted, new = [], None
        for _ in range(4 * CALIBRATION_RUNS):
            if len(lasted) == CALIBRATION_RUNS:
                break
            matrix.Matrix.prepare(self, cmd, "present")
            program = self.start(cmd)
            watcher = Watcher(folder, time.monotonic())
            watcher.start()
            answer = program.call(2, cmd.name, cmd.args)
            watcher.stop.set()
            watcher.join()
            program.finish()
            if not answer or "ok" not in answer:
                matrix.fail(f"{cmd.name}: the run without faults failed: {answer}")
            # On a busy machine the watcher may sleep through the step: not counted.
            if watcher.began is not None and watcher.ended is not None:
                lasted.append(watcher.ended - watcher.began)
            new = self.pair(folder)
        if len(lasted) < CALIBRATION_RUNS:
            matrix.fail(f"{cmd.name}: the file step was seen in only {len(lasted)} runs without faults")
        return sorted(lasted)[len(lasted) // 2] * 1.25, new

    def run(self, name):
        cmd = matrix.COMMANDS[name]
        folder = self.world.home / cmd.folder
        old = {n: cmd.old[n] for n in PAIR}
        span, new = self.calibrate(cmd, folder)
        counts = {"kills": 0, "in_step": 0, "after_step": 0, "mixed_before": 0, "mixed_after": 0, "other": 0}
        missed = 0
        while counts["kills"] < self.kills:
            matrix.Matrix.prepare(self, cmd, "present")
            program = self.start(cmd)
            at = self.rng.uniform(0, span)
            self.send(program, cmd)
            # The file step's first trace, then the drawn delay. On a busy
            # machine this poller may sleep through a whole step: the run is
            # then not counted.
            deadline = time.monotonic() + matrix.ANSWER_TIMEOUT
            seen = True
            while not any(marks_step(n) for n in os.listdir(folder)):
                if select.select([program.proc.stdout], [], [], 0)[0] or program.proc.poll() is not None:
                    seen = False
                    break
                if time.monotonic() > deadline:
                    matrix.fail(f"{name}: the file step never began")
            if not seen:
                program.finish()
                missed += 1
                if missed > self.kills:
                    matrix.fail(f"{name}: the file step was missed in {missed} runs")
                continue
            time.sleep(at)
            os.kill(program.proc.pid, signal.SIGKILL)
            program.proc.wait()
            program.finish()
            counts["kills"] += 1

            traces = [n for n in os.listdir(folder) if marks_step(n)]
            state = self.classify(self.pair(folder), old, new)
            if state == "mixed":
                counts["mixed_before"] += 1
            if state in ("new", "same") and not traces:
                counts["after_step"] += 1
            else:
                counts["in_step"] += 1

            # A start with no command finishes what the kill cut short.
            matrix.Program(self.world, [self.world.nurelo, "--stdio"]).finish()
            after = self.classify(self.pair(folder), old, new)
            if after in ("mixed", "other"):
                counts["mixed_after" if after == "mixed" else "other"] += 1
                self.findings.append(f"{name}: killed {at * 1000:.2f} ms into the file step, "
                                     f"{state} at the kill, {after} after a start")
            if matrix.JOURNAL in os.listdir(folder):
                self.findings.append(f"{name}: a start left the journal")
        counts["missed"] = missed
        self.rows.append((name, span, counts))
        print(f"{name}: {counts['kills']} kills over the first {span * 1000:.1f} ms of the file step: "
              f"{counts['in_step']} in it, {counts['after_step']} after it; mixed pair {counts['mixed_before']} "
              f"at the kill, {counts['mixed_after']} after a start ({missed} runs whose step the poller missed)",
              flush=True)


    def user_writes(self, name):
        """A kill at each step of the file step, then the user's own writes,
        then a start: the user's files stay."""
        cmd = matrix.COMMANDS[name]
        m = matrix.Matrix(self.world, short=True)
        folder = self.world.home / cmd.folder
        # The calls on the folder, as the matrix lists them.
        discovery = m.run(cmd, "present", watch=[])
        paths = {folder} | {folder / n for n in cmd.old}
        for c in discovery.calls:
            paths |= {self.world.home / p[2:] for p in c.paths}
        calls = m.run(cmd, "present", watch=sorted(paths)).calls
        begins = next((i for i, c in enumerate(calls) if c.syscall in ("open", "openat", "creat")
                       and any(p.endswith(matrix.TEMP_SUFFIXES) for p in c.paths)), None)
        if begins is None:
            matrix.fail(f"{name}: no temporary file in the traced run")
        steps = [i for i in matrix.short_selection(calls) if i >= begins]
        log = self.world.work / "trace.log"
        counts = {"steps": len(steps), "killed": 0, "journal_left": 0, "stayed": 0}
        for i in steps:
            call, nth = calls[i], matrix.aim(calls, i)
            where = f"{name}: killed at call {i + 1} {call.describe()}"
            if nth is None:
                self.findings.append(f"{where}: another thread makes the same call as often; cannot aim")
                continue
            m.prepare(cmd, "present")
            argv = matrix.strace_argv(log, sorted(paths), [f"{call.syscall}:signal=KILL:when={nth}"])
            program = matrix.Program(self.world, argv + [str(self.world.nurelo), "--stdio"])
            answer = m.call(program, cmd)
            status = program.finish()
            _, died = matrix.parse_trace(log.read_text(errors="replace"), folder)
            if answer is not None or not died or status != -signal.SIGKILL:
                self.findings.append(f"{where}: the kill did not land ({answer})")
                continue
            counts["killed"] += 1
            for n, data in USER_WRITES.items():
                (folder / n).write_bytes(data)
            matrix.Program(self.world, [self.world.nurelo, "--stdio"]).finish()
            after = self.pair(folder)
            if after != USER_WRITES:
                changed = [n for n in PAIR if after[n] != USER_WRITES[n]]
                self.findings.append(f"{where}: after the user's writes and a start, {changed} not the user's")
            else:
                counts["stayed"] += 1
            if matrix.JOURNAL in os.listdir(folder):
                counts["journal_left"] += 1  # for the next command to report, kept aside
        self.user_rows.append((name, counts))
        print(f"{name}: killed at {counts['killed']} of {counts['steps']} steps, then the user's writes and a "
              f"start: the user's files stayed after {counts['stayed']} ({counts['journal_left']} journals left "
              f"for the next command)", flush=True)


def render(loop, elapsed):
    out = ["| command | kills | spread over | in the file step | after it | mixed pair at the kill "
           "| mixed pair after a start |",
           "|---|---:|---|---:|---:|---:|---:|"]
    for name, span, c in loop.rows:
        out.append(f"| {name} | {c['kills']} | {span * 1000:.1f} ms | {c['in_step']} | {c['after_step']} "
                   f"| {c['mixed_before']} | {c['mixed_after']} |")
    out.append("")
    out.append("Killed at each step of the file step, then the user writes both files anew, then a start:")
    out.append("")
    out.append("| command | steps | killed there | the user's files stayed | journal left for the next command |")
    out.append("|---|---:|---:|---:|---:|")
    for name, c in loop.user_rows:
        out.append(f"| {name} | {c['steps']} | {c['killed']} | {c['stayed']} | {c['journal_left']} |")
    out.append("")
    out.append(f"{len(loop.findings)} findings ({elapsed:.0f} s){':' if loop.findings else '.'}")
    out += [f"- {f}" for f in loop.findings]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=Path)
    parser.add_argument("--kills", type=int, default=200, help="kills per command")
    parser.add_argument("--command", action="append", choices=COMMANDS)
    parser.add_argument("--results", type=Path, help="write the table here (Markdown)")
    parser.add_argument("--seed", type=int, help="for the kill moments (default: random, printed)")
    opts = parser.parse_args()
    seed = opts.seed if opts.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"kill_loop: seed {seed}", flush=True)

    world = matrix.World(opts.build.resolve())
    loop = Loop(world, opts.kills, random.Random(seed))
    started = time.monotonic()
    try:
        world.sign_in()
        for name in opts.command or COMMANDS:
            loop.run(name)
        for name in opts.command or COMMANDS:
            loop.user_writes(name)
    finally:
        world.close()
    report = render(loop, time.monotonic() - started)
    if opts.results:
        opts.results.write_text(report)
    print(report)
    return 1 if loop.findings else 0


if __name__ == "__main__":
    sys.exit(main())
