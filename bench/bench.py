#!/usr/bin/env python3
"""The benchmarks of bench/README.md, run by bench/run.sh inside a private
desktop world (tests/support/test-session.sh) and a private X server
(scripts/with-xvfb.sh). Prints the figures as JSON on standard output.

  bench.py start-up --program P --floor F --probe JS --page DIR --work DIR --runs N --out FILE
  bench.py listing  --program P --origin URL --ca PEM --token T ... --runs N --out FILE
  bench.py idle     --program P --relay R --work DIR --minutes M --interval S --out FILE
(The figures go to FILE: daemons of the private session may write to
standard output.)
"""
import argparse
import http.server
import json
import os
import signal
import statistics
import subprocess
import threading
import time

MARKER = "first-paint"


# ---- processes -------------------------------------------------------------

def descendants(root):
    """The process and everything it started, from /proc."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(name))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(parents.get(pid, []))
    return tree


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def private_kib(pids):
    """Memory of the processes alone (Private_Clean + Private_Dirty): unlike
    PSS, it does not move when other programs on the machine map the same
    libraries, so a leak shows in it."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def end_tree(proc):
    pids = descendants(proc.pid)
    for pid in reversed(pids):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


def settled(argv, env, settle):
    """Starts a subject in a session of its own and waits for the first-paint
    marker on its stderr, then `settle` seconds more. Returns the process,
    the milliseconds from spawn to the marker and the process tree."""
    seen, stamp = threading.Event(), {}
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)

    def watch():  # reads to the end, so that a chatty subject never blocks on its pipe
        for raw in proc.stderr:
            if MARKER.encode() in raw and not seen.is_set():
                stamp["t"] = time.perf_counter()
                seen.set()
        seen.set()

    threading.Thread(target=watch, daemon=True).start()
    if not seen.wait(60) or "t" not in stamp:
        end_tree(proc)
        raise RuntimeError(f"no first paint from {argv[0]}")
    paint_ms = (stamp["t"] - t0) * 1000
    time.sleep(settle)
    return proc, paint_ms, descendants(proc.pid)


def start_up_once(argv, env, settle):
    """Milliseconds from spawn to the first paint, the PSS (KiB) of the whole
    process tree `settle` seconds later, and the number of processes."""
    proc, paint_ms, tree = settled(argv, env, settle)
    pss = pss_kib(tree)
    end_tree(proc)
    return paint_ms, pss, len(tree)


# What each kind of mapping costs, for the report's breakdown. The first
# group that matches a mapping's file name takes it.
GROUPS = [
    ("WebKit and JavaScriptCore", ("libwebkit2gtk", "libjavascriptcoregtk")),
    ("GL stack (Mesa, LLVM)", ("libLLVM", "_dri.so", "libGL", "libEGL", "libgbm", "libglapi", "libdrm", "libepoxy")),
    ("speech synthesis (flite)", ("libflite",)),
    ("fonts", (".ttf", ".ttc", ".otf")),
]
ANONYMOUS = "anonymous (heaps, stacks, JIT code)"
OTHER = "other libraries and files"


def group_of(path):
    if not path.startswith("/"):
        return ANONYMOUS  # [heap], [stack], [anon:...] or no name at all
    name = os.path.basename(path)
    for group, parts in GROUPS:
        if any(part in name for part in parts):
            return group
    return OTHER


def pss_by_group(pid):
    groups, current = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if not fields[0].endswith(":"):
                current = group_of(fields[5] if len(fields) > 5 else "")
            elif fields[0] == "Pss:":
                groups[current] = groups.get(current, 0) + int(fields[1])
    return groups


def start_up_breakdown(argv, env, settle):
    """One start, measured like start_up_once, with the PSS (KiB) of each
    process of the tree split by group of mappings."""
    proc, _, tree = settled(argv, env, settle)
    processes = []
    for pid in tree:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            processes.append({"name": name, "pss_kib": pss_by_group(pid)})
        except OSError:
            pass
    end_tree(proc)
    return processes


# ---- Chromium's page server ----------------------------------------------------

def chromium_server(page_dir, probe):
    """The built page over loopback HTTP for Chromium, which cannot load it
    from a custom scheme. index.html gets the same probe as the WebKit
    windows, plus a bridge that answers null (as the floor's does) and a
    first-paint handler that logs the marker to the console."""
    stub = ("<script>window.webkit={messageHandlers:{"
            "tandrel:{postMessage:function(){return Promise.resolve(null);}},"
            "firstPaint:{postMessage:function(){console.log('" + MARKER + "');}}}};</script>"
            "<script>" + probe + "</script>")

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=page_dir, **kw)

        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.path in ("/", "/index.html"):
                with open(os.path.join(page_dir, "index.html")) as f:
                    body = f.read().replace("<head>", "<head>" + stub, 1).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                super().do_GET()

    Handler.extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, ".js": "text/javascript"}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def environments():
    """The environment of every subject, and the program's, which also asks
    for the first-paint report. One environment for all: software GL under
    Xvfb paints faster without compositing; no accessibility bus."""
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    return env, dict(env, NURELO_DEV_REPORT_FIRST_PAINT="1")


def start_up(args):
    with open(args.probe) as f:
        probe = f.read()
    env, program_env = environments()
    server = chromium_server(args.page, probe)
    profile = os.path.join(args.work, "chromium-profile")
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    chromium = [args.chromium, f"--app={url}", f"--user-data-dir={profile}", "--no-first-run",
                "--no-default-browser-check", "--no-sandbox", "--password-store=basic",
                "--window-size=480,820", "--enable-logging=stderr", "--v=0"]
    subjects = {
        "floor": ([args.floor, args.page, args.probe], env),
        "program": ([args.program], program_env),
        "chromium": (chromium, env),
    }
    results = {name: {"paint_ms": [], "pss_kib": [], "processes": []} for name in subjects}
    # One warm-up of each, then the runs interleaved so drift hits all alike.
    for name, (argv, e) in subjects.items():
        start_up_once(argv, e, args.settle)
    for _ in range(args.runs):
        for name, (argv, e) in subjects.items():
            paint, pss, n = start_up_once(argv, e, args.settle)
            results[name]["paint_ms"].append(round(paint, 1))
            results[name]["pss_kib"].append(pss)
            results[name]["processes"].append(n)
    for name, (argv, e) in subjects.items():
        results[name]["breakdown"] = start_up_breakdown(argv, e, args.settle)
    server.shutdown()
    return results


# ---- listing ------------------------------------------------------------------

class Stdio:
    def __init__(self, argv, env):
        # Buffered: an answer of 10,000 keys is one line of about 600 KB, which
        # an unbuffered pipe would read one byte per system call, and that
        # reading would be timed as the program's.
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)

    def call(self, rid, cmd, args):
        line = json.dumps({"id": rid, "cmd": cmd, "args": args}) + "\n"
        t0 = time.perf_counter()
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        raw = self.proc.stdout.readline()
        elapsed = (time.perf_counter() - t0) * 1000
        return json.loads(raw), elapsed

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def curl_pages(args):
    """The whole curl process fetching the 100 pages over one connection."""
    url = f"{args.origin}/api/v1/keys?page=[1-{args.pages}]&page_size=100&group_id={args.group}"
    argv = ["curl", "-s", "--cacert", args.curl_ca, "-H", f"@{args.header}", url]
    t0 = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t0) * 1000


def listing(args):
    env = dict(os.environ, NURELO_DEV_RELAY_ORIGIN=args.origin, NURELO_DEV_CA_FILE=args.ca)
    program = Stdio([args.program, "--stdio"], env)
    answer, _ = program.call("login", "login", {"email": args.email, "password": args.password,
                                                 "rememberCredentials": False})
    if "ok" not in answer:
        raise RuntimeError(f"login failed: {answer}")
    result = {"program_ms": [], "curl_ms": []}
    for i in range(args.runs + 1):  # the first of each is the warm-up
        c = curl_pages(args)
        answer, ms = program.call(i, "list_group_keys", {"groupId": args.group})
        if len(answer.get("ok", [])) != args.keys:
            raise RuntimeError(f"listing gave {str(answer)[:200]}")
        if i > 0:
            result["program_ms"].append(round(ms, 1))
            result["curl_ms"].append(round(c, 1))
    program.close()
    return result


# ---- idle with the refresh ----------------------------------------------------

class Relay:
    """The reference relay with its control (tools/relay-sim/relay_sim.hpp)."""

    def __init__(self, binary, work):
        ready, self.ca, control = (os.path.join(work, n) for n in ("idle-ready", "idle-ca.pem", "idle-control"))
        self.proc = subprocess.Popen([binary, "--ca-out", self.ca, "--ready-file", ready, "--control-file", control],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(ready) and os.path.exists(control):
                break
            time.sleep(0.1)
        with open(ready) as f:
            self.origin = f.read().strip()
        with open(control) as f:
            self.token = f.read().strip()

    def control(self, what, post=False):
        argv = ["curl", "-s", "--cacert", self.ca, "-H", f"X-Relay-Sim-Control: {self.token}"]
        if post:
            argv += ["--data-binary", "{}"]
        out = subprocess.run(argv + [f"{self.origin}/_control/{what}"], capture_output=True, text=True, check=True)
        return json.loads(out.stdout)["data"]

    def requests(self):
        return self.control("requests")["count"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def idle(args):
    """The window signed in and left alone for `minutes`, refreshing every
    `interval` seconds: the memory of the program and of its whole process
    tree at each refresh and the relay's requests; then the relay ends the session and, signed
    out, the window is left alone for half as long again, the relay's
    requests counted."""
    relay = Relay(args.relay, args.work)
    env, program_env = environments()
    program_env = dict(program_env, NURELO_DEV_RELAY_ORIGIN=relay.origin, NURELO_DEV_CA_FILE=relay.ca,
                       NURELO_DEV_REFRESH_SECONDS=str(args.interval))
    # The session the window restores, and both clients set up, so that
    # each refresh fetches the account and both clients' keys.
    stdio = Stdio([args.program, "--stdio"], program_env)
    for rid, (cmd, cmd_args) in enumerate([
            ("login", {"email": "demo@nurelo.example", "password": "nurelo-demo", "rememberCredentials": False}),
            ("enable_codex", {"groupId": 1, "keyId": 102, "model": "gpt-6.1-sol"}),
            ("configure_claude", {"groupId": 3, "keyId": 107, "model": "claude-sonnet-5"})]):
        answer, _ = stdio.call(rid, cmd, cmd_args)
        if "ok" not in answer:
            raise RuntimeError(f"{cmd} failed: {answer}")
    stdio.close()
    proc, _, _ = settled([args.program], program_env, args.interval / 2)
    samples = []
    start = time.monotonic()
    while time.monotonic() - start < args.minutes * 60:
        tree = descendants(proc.pid)
        samples.append({"s": round(time.monotonic() - start), "private_kib": private_kib(tree),
                        "program_private_kib": private_kib([proc.pid]), "pss_kib": pss_kib(tree),
                        "requests": relay.requests()})
        time.sleep(args.interval)
    signed_in_requests = relay.requests() - samples[0]["requests"]
    # Signed out by the relay: the next refresh meets a refused session.
    relay.control("revoke-tokens", post=True)
    before = relay.requests()
    for _ in range(60):
        if relay.requests() > before:
            break
        time.sleep(args.interval / 10)
    time.sleep(1)
    signed_out_from = relay.requests()
    signed_out_s = args.minutes * 30
    time.sleep(signed_out_s)
    signed_out_requests = relay.requests() - signed_out_from
    end_tree(proc)
    relay.stop()
    return {"minutes": args.minutes, "interval_s": args.interval, "samples": samples,
            "signed_in_requests": signed_in_requests, "signed_out_s": signed_out_s,
            "signed_out_requests": signed_out_requests}


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    s = sub.add_parser("start-up")
    s.add_argument("--program", required=True)
    s.add_argument("--floor", required=True)
    s.add_argument("--chromium", default="/usr/bin/chromium")
    s.add_argument("--probe", required=True)
    s.add_argument("--page", required=True)
    s.add_argument("--work", required=True)
    s.add_argument("--runs", type=int, default=11)
    s.add_argument("--settle", type=float, default=1.0)
    s.set_defaults(run=start_up)
    l = sub.add_parser("listing")
    l.add_argument("--program", required=True)
    l.add_argument("--origin", required=True)
    l.add_argument("--ca", required=True)
    l.add_argument("--email", required=True)
    l.add_argument("--password", required=True)
    l.add_argument("--header", required=True, help="file with the Authorization header for curl")
    l.add_argument("--curl-ca", required=True, help="what curl trusts: the program's roots and the relay's CA")
    l.add_argument("--pages", type=int, default=100)
    l.add_argument("--group", type=int, default=1)
    l.add_argument("--keys", type=int, default=10000)
    l.add_argument("--runs", type=int, default=11)
    l.set_defaults(run=listing)
    i = sub.add_parser("idle")
    i.add_argument("--program", required=True)
    i.add_argument("--relay", required=True)
    i.add_argument("--work", required=True)
    i.add_argument("--minutes", type=float, default=30)
    i.add_argument("--interval", type=int, default=60)
    i.set_defaults(run=idle)
    for sp in (s, l, i):
        sp.add_argument("--out", required=True)
    args = p.parse_args()
    result = args.run(args)
    with open(args.out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
