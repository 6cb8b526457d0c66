#!/usr/bin/env python3
"""Every file call of the three file-changing commands, failed and killed.

For each of enable_codex, reset_chatgpt_login, configure_claude and
restore_claude, run
through the real `nurelo --stdio` against the reference relay and the
stand-in desktop client, this driver

  1. lists the command's file-system calls on its target folder (strace -P),
  2. runs it once per listed call with exactly that call failing with EIO,
  3. runs it once per listed call with the program killed (SIGKILL) as the
     call is entered,

and after every run checks the target files: each is byte for byte its old
or its new version (never torn, never lost); a failure answers one of the
command's messages and leaves every file old; a success leaves every file
new; after a kill, leftover temporary files and the journal of a pair are
the only trace, a start of the program (no command) leaves every pair all
old or all new, and the same command run once more (a new program, no hand
work) succeeds and leaves the new version.

It must run inside tests/support/test-session.sh (a temporary HOME and XDG
directories, a private D-Bus session and keyring); it refuses otherwise.

usage: matrix.py BUILD_DIR [--short] [--command NAME]... [--state present|absent]...
                 [--results FILE]
"""
import argparse
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

TOP = Path(__file__).resolve().parents[3]

# The calls that can change or read a file, traced on the target folders
# only. Everything else the program does (sockets, D-Bus, its own libraries)
# is filtered out by -P.
TRACED = ("%file,read,pread64,readv,write,pwrite64,writev,close,fsync,fdatasync,"
          "sync_file_range,fcntl,flock,ftruncate,fchmod,fchown,fstat,lseek,dup,dup2,dup3,"
          "getdents64,fallocate,copy_file_range,sendfile,fadvise64,fstatfs")

# The temporary names the program writes through; after a kill they may stay.
TEMP_SUFFIXES = (".tandrel.tmp", ".tandrel.restore.tmp", ".nurelo.tmp", ".journal.tmp")
# What a change of a pair cut short leaves for the next holder of the lock.
JOURNAL = "nurelo.journal"

CANNOT_CREATE_TEMP = "无法创建临时配置文件，请检查文件访问权限。"
CANNOT_REPLACE = "无法替换配置文件，请检查文件访问权限后重试。"
CANNOT_READ_CODEX = "无法读取现有 Codex 配置。"
CANNOT_CLEAN = "无法清理未完成的 Codex 配置。"
ROLLED_BACK = " 已还原操作前的配置，请重新打开客户端。"
ROLLBACK_FAILED = " 自动还原失败，请检查客户端配置文件的访问权限。"
CANNOT_LOCK = "无法锁定配置文件，请检查文件访问权限后重试。"
JOURNAL_UNFINISHED = "无法完成上次中断的配置更改，请检查客户端配置文件的访问权限。"

ANSWER_TIMEOUT = 90  # seconds; stopping and starting the client take up to 10 s each

OLD_AUTH = (b'{\n  "OPENAI_API_KEY": null,\n  "tokens": {\n    "id_token": "old-chatgpt-id-token",\n'
            b'    "access_token": "old-chatgpt-access-token",\n    "refresh_token": "old-refresh"\n  },\n'
            b'  "last_refresh": "2026-11-30T08:00:00Z"\n}\n')
OLD_CONFIG = (b'# my own settings\nmodel = "gpt-5.6-terra"\napproval_policy = "on-request"\n\n'
              b'[projects."/home/me/work"]\ntrust_level = "trusted"\n')
OLD_SETTINGS = (b'{"permissions": {"allow": ["Bash(git status)"]},\n "env": {"ANTHROPIC_API_KEY": "old-key",'
                b' "MY_VAR": "1"},\n "theme": "dark"}\n')


@dataclass
class Command:
    name: str
    args: dict
    signed_in: bool      # needs the relay session first
    folder: str          # under HOME
    old: dict            # target file name -> old bytes in the "present" state
    # Messages a failed run may answer, whole, or as a stem and suffixes.
    messages: set
    stems: set = field(default_factory=set)
    suffixes: tuple = ()
    # A command run first, in its own program, on the files above: what it
    # leaves is the old version instead.
    setup: tuple = ()
    states: tuple = ("present", "absent")
    # A keyring item the command deletes once its files are written: it must
    # still be there whenever a file is old, and gone after a success.
    # "{folder}" stands for the command's folder, its canonical path.
    keeps: str = ""

    def message_known(self, text):
        if text in self.messages:
            return True
        return any(text == stem + suffix for stem in self.stems for suffix in self.suffixes)


COMMANDS = {
    "enable_codex": Command(
        "enable_codex", {"groupId": 1, "keyId": 101, "model": "gpt-6-sol"}, True, ".codex",
        {"auth.json": OLD_AUTH, "config.toml": OLD_CONFIG},
        messages={"无法创建 Codex 配置目录。", CANNOT_LOCK, JOURNAL_UNFINISHED, CANNOT_READ_CODEX, CANNOT_CREATE_TEMP,
                  CANNOT_REPLACE},
        stems={CANNOT_CREATE_TEMP, CANNOT_REPLACE}, suffixes=(ROLLBACK_FAILED,)),
    "reset_chatgpt_login": Command(
        "reset_chatgpt_login", {}, False, ".codex",
        {"auth.json": OLD_AUTH, "config.toml": OLD_CONFIG},
        messages={CANNOT_LOCK, JOURNAL_UNFINISHED, CANNOT_READ_CODEX, "无法创建客户端配置目录。", "无法定位客户端配置目录。"},
        stems={CANNOT_CLEAN, CANNOT_CREATE_TEMP, CANNOT_REPLACE}, suffixes=(ROLLED_BACK, ROLLBACK_FAILED)),
    "configure_claude": Command(
        "configure_claude", {"groupId": 3, "keyId": 107, "model": "claude-sonnet-5"}, True, ".claude",
        {"settings.json": OLD_SETTINGS},
        messages={"无法读取 Claude Code 配置。", "无法创建 Claude Code 配置目录。", CANNOT_LOCK, JOURNAL_UNFINISHED,
                  CANNOT_CREATE_TEMP, CANNOT_REPLACE}),
    # From the file configure_claude left, with what it replaced kept in the
    # keyring, back to the user's own settings.
    "restore_claude": Command(
        "restore_claude", {}, False, ".claude",
        {"settings.json": OLD_SETTINGS},
        messages={"无法读取 Claude Code 配置。", "无法创建 Claude Code 配置目录。", CANNOT_LOCK, JOURNAL_UNFINISHED,
                  CANNOT_CREATE_TEMP, CANNOT_REPLACE},
        setup=("configure_claude", {"groupId": 3, "keyId": 107, "model": "claude-sonnet-5"}),
        states=("present",), keeps="claude-previous:{folder}/settings.json"),
}

STATES = ("present", "absent")


def fail(text):
    print(f"matrix: {text}", file=sys.stderr)
    sys.exit(2)


# ---- the world ------------------------------------------------------------------

class World:
    """The relay, the stand-in client and the program's environment, inside
    the private session that tests/support/test-session.sh made."""

    def __init__(self, build: Path):
        if os.environ.get("TANDREL_TEST_SESSION") != "1" or os.environ.get("TANDREL_TEST_KEYRING") != "unlocked":
            fail("run me inside tests/support/test-session.sh (private HOME, D-Bus and keyring)")
        if not shutil.which("strace"):
            fail("strace is missing (scripts/install-deps.sh)")
        probe = subprocess.run(["strace", "-f", "-o", "/dev/null", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            fail(f"strace cannot trace here (ptrace not permitted?): {probe.stderr.strip()}")
        self.build = build
        self.nurelo = build / "src" / "nurelo"
        self.home = Path(os.environ["HOME"])
        self.data = Path(os.environ["XDG_DATA_HOME"])
        self.work = Path(tempfile.mkdtemp(prefix="matrix.", dir=self.home))
        self.client_dir = self.data / "fake-client"
        for tool in (self.nurelo, build / "tools/relay-sim/relay-sim", build / "tools/fake-client/fake-client"):
            if not os.access(tool, os.X_OK):
                fail(f"{tool} is not built")

        ready = self.work / "relay-origin"
        ca = self.work / "relay-ca.pem"
        self.relay = subprocess.Popen(
            [build / "tools/relay-sim/relay-sim", "--port", "0", "--ca-out", ca, "--ready-file", ready],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if ready.exists() and ready.stat().st_size:
                break
            time.sleep(0.05)
        else:
            self.close()
            fail("the reference relay did not start")
        subprocess.run([TOP / "tools/fake-client/install.sh", self.data, "--binary",
                        build / "tools/fake-client/fake-client"], check=True, stdout=subprocess.DEVNULL)
        self.env = dict(os.environ, NURELO_DEV_RELAY_ORIGIN=ready.read_text().strip(), NURELO_DEV_CA_FILE=str(ca))

    def close(self):
        self.end_clients()
        if self.relay.poll() is None:
            self.relay.terminate()
            try:
                self.relay.wait(10)
            except subprocess.TimeoutExpired:
                self.relay.kill()
                self.relay.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def end_clients(self):
        """Stand-in clients the program started keep running; they are ours,
        found by their executable's place in this world."""
        for _ in range(100):
            found = False
            for entry in Path("/proc").iterdir():
                if not entry.name.isdigit():
                    continue
                try:
                    exe = os.readlink(entry / "exe")
                except OSError:
                    continue
                if exe.startswith(str(self.client_dir) + "/"):
                    found = True
                    try:
                        os.kill(int(entry.name), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            if not found:
                return
            time.sleep(0.02)

    def kept(self, item):
        """Whether the program's keyring item is there."""
        found = subprocess.run(["secret-tool", "lookup", "service", "com.nurelo.tandrel", "account", item],
                               capture_output=True, env=self.env)
        return found.returncode == 0

    def sign_in(self):
        program = Program(self, [self.nurelo, "--stdio"])
        answer = program.call(1, "login", {"email": "demo@nurelo.example", "password": "nurelo-demo",
                                           "rememberCredentials": False})
        program.finish()
        if not answer or "ok" not in answer:
            fail(f"cannot sign in to the reference relay: {answer}")


class Program:
    """`nurelo --stdio` (possibly under strace): request lines in, answers out."""

    def __init__(self, world: World, argv):
        self.world = world
        self.proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=world.env)
        self.buffer = b""
        self.eof = False

    def call(self, ident, cmd, args, timeout=ANSWER_TIMEOUT):
        """The answer to one request, or None when the program ended first."""
        try:
            self.proc.stdin.write((json.dumps({"id": ident, "cmd": cmd, "args": args}) + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            return None
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while True:
                while b"\n" in self.buffer:
                    line, self.buffer = self.buffer.split(b"\n", 1)
                    answer = json.loads(line)
                    if answer.get("id") == ident:
                        return answer
                if self.eof:
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no answer to {cmd} in {timeout} s")
                if sel.select(left):
                    chunk = os.read(self.proc.stdout.fileno(), 65536)
                    self.eof = not chunk
                    self.buffer += chunk

    def finish(self):
        """Closes standard input and waits for the end; the stand-in client,
        traced too when strace follows forks, is ended first."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        deadline = time.monotonic() + 60
        while self.proc.poll() is None and time.monotonic() < deadline:
            self.world.end_clients()
            time.sleep(0.05)
        if self.proc.poll() is None:
            for pid in children(self.proc.pid):
                os.kill(pid, signal.SIGKILL)
            self.proc.kill()
            self.proc.wait()
            raise TimeoutError("the program did not end")
        self.proc.stdout.close()
        self.world.end_clients()
        return self.proc.returncode


def children(pid):
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


# ---- the trace --------------------------------------------------------------------

@dataclass
class Call:
    tid: int
    syscall: str
    paths: tuple       # the paths the call names, as the trace shows them
    injected: bool
    text: str

    @property
    def key(self):
        return (self.syscall, self.paths)

    def describe(self):
        shown = ", ".join(self.paths)
        return f"{self.syscall}({shown})"


LINE = re.compile(r"^(\d+)\s+([a-z_0-9]+)\((.*)$")


def parse_trace(text: str, folder: Path):
    """The calls that name the folder or something in it, in order."""
    calls = []
    inside = str(folder)
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue  # "<... resumed>", exits and signals
        tid, syscall, rest = int(m.group(1)), m.group(2), m.group(3)
        # The arguments only: the result (and a read's data) may differ between runs.
        args = rest.rsplit(") = ", 1)[0] if ") = " in rest else rest.split(" <unfinished", 1)[0]
        # Absolute names, descriptors shown with their path (-y), and a
        # relative name beside a folder descriptor, joined to it.
        found, last_dir = [], None
        for token in re.finditer(r'<(/[^<>]*)>|"((?:[^"\\]|\\.)*)"', args):
            if token.group(1):
                found.append(token.group(1))
                last_dir = token.group(1)
            elif token.group(2).startswith("/"):
                found.append(token.group(2))
            elif token.group(2) and last_dir and syscall.endswith("at"):
                found.append(last_dir + "/" + token.group(2))
        paths = tuple(p for p in found if p == inside or p.startswith(inside + "/"))
        if not paths:
            continue
        home = str(folder.parent)
        paths = tuple("~" + p[len(home):] for p in paths)
        calls.append(Call(tid, syscall, paths, "(INJECTED)" in line, line))
    # A call entered and never finished: the program died in it.
    died = bool(calls) and (calls[-1].text.endswith("= ?") or calls[-1].text.endswith("<unfinished ...>"))
    return calls, died


def aim(calls, i):
    """The `when=` count that hits call i, or None when it cannot be told
    apart: strace counts each system call per thread, so another thread
    making the same call as often would be hit as well."""
    call = calls[i]
    nth = sum(1 for c in calls[: i + 1] if c.tid == call.tid and c.syscall == call.syscall)
    others = {}
    for c in calls:
        if c.tid != call.tid and c.syscall == call.syscall:
            others[c.tid] = others.get(c.tid, 0) + 1
    return None if any(n >= nth for n in others.values()) else nth


def strace_argv(log: Path, watch=None, inject=()):
    argv = ["strace", "-f", "-q", "-y", "-s", "0", "-e", "signal=none", "-e", f"trace={TRACED}", "-o", str(log)]
    # Stopping only at the traced calls is much faster, but strace 6.1 then
    # never delivers an injected signal.
    if not any("signal=" in injection for injection in inject):
        argv.insert(1, "--seccomp-bpf")
    for p in watch or ():
        argv += ["-P", str(p)]
    argv += [f"--inject={injection}" for injection in inject]
    return argv


# ---- one run ------------------------------------------------------------------------

@dataclass
class Again:
    answer: object       # the answer to the same command, run once more
    files: dict
    extra: list


@dataclass
class Started:
    files: dict          # after a start of the program that ran no command
    extra: list


@dataclass
class Outcome:
    answer: object       # the answer object, or None when killed
    calls: list
    killed: bool
    files: dict          # target name -> bytes or None
    extra: list          # other entries under the folder, relative
    again: object = None  # Again: the next run of the command, after a kill
    kept: bool = False   # the command's keyring item (Command.keeps) is there
    started: object = None  # Started: a bare start of the program, after a kill, before `again`


class Matrix:
    def __init__(self, world: World, short: bool):
        self.world = world
        self.short = short
        self.rows = []       # per-call detail for the results file
        self.summary = []
        self.findings = []
        self.set_up = {}     # command name -> the files its setup left

    # The folder in the state a run starts from.
    def prepare(self, cmd: Command, state: str):
        folder = self.world.home / cmd.folder
        shutil.rmtree(folder, ignore_errors=True)
        if state == "present":
            folder.mkdir(mode=0o700)
            for name, data in cmd.old.items():
                (folder / name).write_bytes(data)
        if cmd.setup:
            program = Program(self.world, [self.world.nurelo, "--stdio"])
            restored = program.call(1, "restore_session", {})
            answer = program.call(2, *cmd.setup)
            program.finish()
            if not restored or "ok" not in restored or not answer or "ok" not in answer:
                fail(f"{cmd.name}: setting up with {cmd.setup[0]} failed: {restored} {answer}")
            files, _ = self.look(cmd, folder)
            if self.set_up.setdefault(cmd.name, files) != files:
                fail(f"{cmd.name}: {cmd.setup[0]} left other files than the first time")
        return folder

    def old_files(self, cmd: Command, state: str):
        if cmd.setup:
            return self.set_up[cmd.name]
        return {name: (data if state == "present" else None) for name, data in cmd.old.items()}

    def look(self, cmd: Command, folder: Path):
        files, extra = {}, []
        for name in cmd.old:
            p = folder / name
            files[name] = p.read_bytes() if p.is_file() else None
        if folder.is_dir():
            for p in sorted(folder.rglob("*")):
                rel = str(p.relative_to(folder))
                if rel not in cmd.old:
                    extra.append(rel)
        return files, extra

    @staticmethod
    def call(program, cmd: Command):
        """The command's answer, after restoring the session it needs."""
        if cmd.signed_in:
            restored = program.call(1, "restore_session", {})
            if restored is None:
                return None  # killed before it got this far: at its start, say
            if not restored or "ok" not in restored:
                program.finish()
                fail(f"restore_session failed: {restored}")
        return program.call(2, cmd.name, cmd.args)

    def run_again(self, cmd: Command, folder: Path) -> Again:
        """The same command once more, in a new program, on whatever the
        last run left: no hand work in between."""
        program = Program(self.world, [self.world.nurelo, "--stdio"])
        answer = self.call(program, cmd)
        program.finish()
        return Again(answer, *self.look(cmd, folder))

    def start_only(self, cmd: Command, folder: Path) -> Started:
        """A start of the program that runs no command: what it finishes of
        a change cut short."""
        Program(self.world, [self.world.nurelo, "--stdio"]).finish()
        return Started(*self.look(cmd, folder))

    def run(self, cmd: Command, state: str, watch=None, inject=()) -> Outcome:
        folder = self.prepare(cmd, state)
        log = self.world.work / "trace.log"
        argv = [self.world.nurelo, "--stdio"]
        if watch is not None:
            argv = strace_argv(log, watch, inject) + [str(a) for a in argv]
        program = Program(self.world, argv)
        answer = self.call(program, cmd)
        status = program.finish()
        calls, killed = ([], False)
        if watch is not None:
            calls, died = parse_trace(log.read_text(errors="replace"), folder)
            # strace ends itself with the signal that ended the program.
            killed = died and status == -signal.SIGKILL
        files, extra = self.look(cmd, folder)
        kept = self.world.kept(cmd.keeps.format(folder=os.path.realpath(folder))) if cmd.keeps else False
        started = self.start_only(cmd, folder) if killed else None
        again = self.run_again(cmd, folder) if killed else None
        return Outcome(answer, calls, killed, files, extra, again, kept, started)

    def check_command(self, cmd: Command, state: str):
        label = f"{cmd.name} ({state})"
        folder = self.world.home / cmd.folder

        # The new version of each file, and what the program keeps in the
        # folder besides (a lock file, say), from a run without faults.
        base = self.run(cmd, state)
        if not base.answer or "ok" not in base.answer:
            fail(f"{label}: the run without faults failed: {base.answer}")
        old = self.old_files(cmd, state)
        new = base.files
        lasting = set(base.extra)

        # Every call on the folder, and then the same list under -P alone.
        discovery = self.run(cmd, state, watch=[])
        paths = {folder} | {folder / n for n in cmd.old}
        for c in discovery.calls:
            paths |= {self.world.home / p[2:] for p in c.paths}
        listing = self.run(cmd, state, watch=sorted(paths))
        if [c.key for c in listing.calls] != [c.key for c in discovery.calls]:
            fail(f"{label}: the calls under -P differ from the whole trace:\n"
                 + "\n".join(c.describe() for c in listing.calls) + "\n--\n"
                 + "\n".join(c.describe() for c in discovery.calls))
        if not listing.answer or "ok" not in listing.answer or listing.files != new:
            fail(f"{label}: the traced run without faults differs: {listing.answer}")
        calls = listing.calls
        if not calls:
            fail(f"{label}: no file calls seen on {folder}")
        # A journal's removal is made to last like the renames before it: its
        # folder is synced after it, or a power loss could bring it back.
        journal, synced_folder = f"~/{cmd.folder}/{JOURNAL}", (f"~/{cmd.folder}",)
        removals = [j for j, c in enumerate(calls) if c.syscall.startswith("unlink") and journal in c.paths]
        for j in removals:
            if not any(c.syscall in ("fsync", "fdatasync") and c.paths == synced_folder for c in calls[j + 1:]):
                self.finding(label, j, calls[j], "the folder is not synced after the journal is removed")

        chosen = range(len(calls))
        if self.short:
            chosen = short_selection(calls)

        counts = {"runs": 0, "files": 0, "torn": 0, "lost": 0, "failed_ok": 0, "next_ok": 0, "kills": 0, "mixed": {},
                  "mixed_at_kill": 0, "mixed_after_start": 0}
        # The last replacement: failing it makes a command undo what it did
        # before, with whatever an earlier absorbed fault left it believing.
        last = max((j for j, c in enumerate(calls) if c.syscall.startswith("rename")), default=None)
        for i in chosen:
            call = calls[i]
            nth = aim(calls, i)
            if nth is None:
                self.finding(label, i, call, "another thread makes the same call as often; cannot aim")
                continue
            row = {"index": i + 1, "call": call.describe()}
            for fault in ("EIO", "KILL"):
                injection = f"{call.syscall}:{'error=EIO' if fault == 'EIO' else 'signal=KILL'}:when={nth}"
                out = self.run(cmd, state, watch=sorted(paths), inject=[injection])
                counts["runs"] += 1
                row[fault] = self.judge(label, cmd, [i], fault, out, calls, old, new, lasting, counts)
                # A fault the command got over: does a later rollback still
                # put back what was there?
                absorbed = fault == "EIO" and out.answer and "ok" in out.answer
                if absorbed and last is not None and last > i and calls[last].syscall != call.syscall:
                    second = f"{calls[last].syscall}:error=EIO:when={aim(calls, last)}"
                    out = self.run(cmd, state, watch=sorted(paths), inject=[injection, second])
                    counts["runs"] += 1
                    row["EIO2"] = self.judge(label, cmd, [i, last], "EIO", out, calls, old, new, lasting, counts)
            self.rows.append((label, row))

        self.summary.append((label, len(calls), counts))

    def judge(self, label, cmd, aimed, fault, out, calls, old, new, lasting, counts):
        """Checks one run with faults at the calls `aimed` at; returns the
        cell for the results table."""
        i, call = aimed[0], calls[aimed[0]]
        what = fault if len(aimed) == 1 else "EIO, then the last rename fails"
        keys = [c.key for c in out.calls]
        expected = [c.key for c in calls[: i + 1]]
        if fault == "EIO":
            hits = [c.key for c in out.calls if c.injected]
            if hits != [calls[k].key for k in aimed] or keys[: i + 1] != expected:
                self.finding(label, i, call, f"EIO did not land on the calls aimed at ({len(hits)} injected)")
        else:
            if not out.killed or keys != expected or out.answer is not None:
                self.finding(label, i, call, f"the kill did not land on this call ({len(keys)} calls seen)")

        states = {}
        for name, data in out.files.items():
            counts["files"] += 1
            if data == old[name] and data == new[name]:
                states[name] = "same"
            elif data == new[name]:
                states[name] = "new"
            elif data == old[name]:
                states[name] = "old"
            elif data is None:
                states[name] = "lost"
                counts["lost"] += 1
                self.finding(label, i, call, f"{what}: {name} lost")
            else:
                states[name] = "torn"
                counts["torn"] += 1
                self.finding(label, i, call, f"{what}: {name} torn ({len(data)} bytes)")

        if cmd.keeps:
            kept = out.kept
            if any(s == "old" for s in states.values()) and not kept:
                self.finding(label, i, call, f"{what}: {cmd.keeps} deleted while a file is still old")
            if out.answer and "ok" in out.answer and kept:
                self.finding(label, i, call, f"{what}: {cmd.keeps} left after a success")

        temps = [e for e in out.extra if e.endswith(TEMP_SUFFIXES)]
        journal = [e for e in out.extra if e == JOURNAL]
        strays = [e for e in out.extra if e not in lasting and e not in temps and e not in journal]
        if strays:
            self.finding(label, i, call, f"{what}: unexpected entries {strays}")

        shown = ", ".join(f"{n} {s}" + (" (absent)" if out.files[n] is None else "") for n, s in states.items())
        if fault == "EIO":
            if temps:
                self.finding(label, i, call, f"{what}: temporary files left after the run: {temps}")
            if out.answer is None:
                self.finding(label, i, call, f"{what}: no answer")
                return "no answer"
            message = out.answer.get("error", "")
            # Only a rollback that failed leaves the journal, for the next holder.
            if journal and not message.endswith(ROLLBACK_FAILED):
                self.finding(label, i, call, f"{what}: the journal left after {message or 'success'!r}")
            if "ok" in out.answer:
                wrong = [n for n, s in states.items() if s not in ("new", "same")]
                if wrong:
                    self.finding(label, i, call, f"{what}: success but {wrong} not new")
                return f"ok; {shown}"
            message = out.answer.get("error", "")
            counts["failed_ok"] += 1
            if not cmd.message_known(message):
                self.finding(label, i, call, f"{what}: unexpected message {message!r}")
            wrong = [n for n, s in states.items() if s not in ("old", "same")]
            # Gone after a failure that should have put it back.
            for n in wrong:
                if out.files[n] is None and states[n] != "lost":
                    states[n] = "lost"
                    counts["lost"] += 1
                    self.finding(label, i, call, f"{what}: {n} lost")
            if wrong:
                self.finding(label, i, call, f"{what}: failed with {message!r} but {wrong} not restored")
            return f"“{message}”; {shown}"

        # After a kill, a start of the program leaves the pair all old or
        # all new and no journal; the next run of the command succeeds on
        # what the kill left, and leaves the new version with nothing else
        # beside it.
        counts["kills"] += 1
        if mixed(states):
            counts["mixed_at_kill"] += 1
        started = out.started
        if started is not None:
            after = {n: ("same" if d == old[n] and d == new[n] else "new" if d == new[n] else
                         "old" if d == old[n] else "other") for n, d in started.files.items()}
            if mixed(after) or "other" in after.values():
                counts["mixed_after_start"] += 1
                self.finding(label, i, call, f"{what}: after a start the files are {after}")
            if JOURNAL in started.extra:
                self.finding(label, i, call, f"{what}: a start left the journal")
        again = out.again
        if again is None:
            self.finding(label, i, call, f"{what}: the command was not run again")
        elif not again.answer or "ok" not in again.answer:
            self.finding(label, i, call, f"{what}: the next command failed: {again.answer}")
        elif again.files != new or [e for e in again.extra if e not in lasting]:
            self.finding(label, i, call, f"{what}: the next command left {again.extra} and "
                         f"{[n for n in new if again.files[n] != new[n]]} not new")
        else:
            counts["next_ok"] += 1

        if len(states) > 1:
            mix = shown
            counts["mixed"][mix] = counts["mixed"].get(mix, 0) + 1
        cell = shown
        if temps or journal:
            cell += "; left " + ", ".join(temps + journal)
        if started is not None and mixed(states):
            cell += "; all old after a start" if set(after.values()) <= {"old", "same"} else "; all new after a start"
        if again is not None and again.answer and "ok" in again.answer:
            cell += "; next run ok"
        return cell

    def finding(self, label, i, call, text):
        self.findings.append(f"{label} call {i + 1} {call.describe()}: {text}")
        print(f"FINDING {self.findings[-1]}", file=sys.stderr, flush=True)


def mixed(states):
    """Whether the files are some old and some new."""
    return len({s for s in states.values() if s != "same"} & {"old", "new"}) > 1


def short_selection(calls):
    """Where a replacement begins and ends: the creation of each temporary
    file, each rename and each removal, and the metadata reads that decide
    whether a file is there. What the short run in `make test` covers; a kill
    at the second rename is the kill between the two replacements of a
    pair."""
    chosen = []
    for i, c in enumerate(calls):
        if c.syscall.startswith(("rename", "unlink")):
            chosen.append(i)
        elif c.syscall in ("open", "openat", "creat") and any(p.endswith(TEMP_SUFFIXES) for p in c.paths):
            chosen.append(i)
        elif c.syscall in ("stat", "newfstatat", "statx") and not any(p.endswith(TEMP_SUFFIXES) for p in c.paths):
            chosen.append(i)
    return chosen


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=Path)
    parser.add_argument("--short", action="store_true", help="only the calls that change files (for make test)")
    parser.add_argument("--command", action="append", choices=sorted(COMMANDS))
    parser.add_argument("--state", action="append", choices=STATES)
    parser.add_argument("--results", type=Path, help="write the per-call table here (Markdown)")
    opts = parser.parse_args()

    world = World(opts.build.resolve())
    matrix = Matrix(world, opts.short)
    started = time.monotonic()
    try:
        world.sign_in()
        for name in opts.command or COMMANDS:
            for state in opts.state or (("present",) if opts.short else STATES):
                if state not in COMMANDS[name].states:
                    continue
                matrix.check_command(COMMANDS[name], state)
                label, n, c = matrix.summary[-1]
                print(f"{label}: {n} calls, {c['runs']} runs, {c['files']} files checked, "
                      f"{c['torn']} torn, {c['lost']} lost, next run ok after {c['next_ok']} of {c['kills']} kills, "
                      f"mixed after {c['mixed_at_kill']} kills, {c['mixed_after_start']} after a start",
                      flush=True)
    finally:
        world.close()
    elapsed = time.monotonic() - started

    report = render(matrix, elapsed)
    if opts.results:
        opts.results.write_text(report)
    else:
        print(report)
    if matrix.findings:
        print(f"matrix: {len(matrix.findings)} findings", file=sys.stderr)
        return 1
    return 0


def render(matrix: Matrix, elapsed: float):
    out = ["| command (files before) | calls | runs | files checked | torn | lost | failures answered "
           "| mixed at the kill | mixed after a start | next run ok after a kill |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    keys = ("runs", "files", "torn", "lost", "failed_ok", "mixed_at_kill", "mixed_after_start", "next_ok", "kills")
    total = {"calls": 0, **{k: 0 for k in keys}}
    for label, n, c in matrix.summary:
        out.append(f"| {label} | {n} | {c['runs']} | {c['files']} | {c['torn']} | {c['lost']} | {c['failed_ok']} "
                   f"| {c['mixed_at_kill']} | {c['mixed_after_start']} | {c['next_ok']} of {c['kills']} |")
        total["calls"] += n
        for k in keys:
            total[k] += c[k]
    out.append(f"| all | {total['calls']} | {total['runs']} | {total['files']} | {total['torn']} | "
               f"{total['lost']} | {total['failed_ok']} | {total['mixed_at_kill']} | {total['mixed_after_start']} "
               f"| {total['next_ok']} of {total['kills']} |")
    out.append("")
    out.append(f"{len(matrix.findings)} findings ({elapsed:.0f} s){':' if matrix.findings else '.'}")
    for f in matrix.findings:
        out.append(f"- {f}")
    out.append("")
    mixes = {}
    for label, n, c in matrix.summary:
        for mix, count in c["mixed"].items():
            mixes.setdefault(label, []).append(f"{mix} ({count})")
    if mixes:
        out.append("After a kill, the folder held:")
        for label, items in mixes.items():
            out.append(f"- {label}: " + "; ".join(items))
        out.append("")
    current = None
    for label, row in matrix.rows:
        if label != current:
            current = label
            out += ["", f"### {label}", "",
                    "| # | call | this call fails (EIO) | killed as it enters this call | "
                    "this call fails, got over, then the last rename fails |", "|---:|---|---|---|---|"]
        out.append(f"| {row['index']} | `{row['call']}` | {row.get('EIO', '')} | {row.get('KILL', '')} | "
                   f"{row.get('EIO2', '')} |")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.exit(main())
