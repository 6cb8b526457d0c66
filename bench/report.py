#!/usr/bin/env python3
"""Writes bench/README.md from the figures of bench/run.sh (results.json)."""
import json
import os
import platform
import statistics
import subprocess
import sys


def sh(cmd):
    try:
        return subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=30).stdout.strip()
    except Exception:
        return "?"


def median(xs):
    return statistics.median(xs)


def verdict(ok):
    return "met" if ok else "**missed**"


def machine():
    cpu = sh("sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1")
    mem = sh("awk '/MemTotal/ {printf \"%.0f GiB\", $2/1048576}' /proc/meminfo")
    load = sh("cut -d' ' -f1-3 /proc/loadavg")
    webkit, gtk = sh("pkg-config --modversion webkit2gtk-4.1"), sh("pkg-config --modversion gtk+-3.0")
    chromium = sh("/usr/lib/chromium/chromium --version 2>/dev/null || chromium --version")
    curl = sh("curl --version | head -n1 | cut -d' ' -f1-2")
    gxx = sh("g++ --version | head -n1")
    system = sh(". /etc/os-release; echo $PRETTY_NAME")
    return [
        f"- CPU: {cpu}, {os.cpu_count()} cores; memory {mem}; load average when the report was written: {load}",
        f"- System: {system}, kernel {platform.release()}",
        f"- WebKitGTK {webkit}, GTK {gtk}, {chromium}, {curl}, {gxx}",
        "- Display: Xvfb 1280x1024x24, software rendering, `WEBKIT_DISABLE_COMPOSITING_MODE=1` and `NO_AT_BRIDGE=1` for all three",
    ]


def breakdown(s):
    """Where the memory of one start goes: each group of mappings summed over
    the tree, then each process."""
    subjects = [k for k in ("floor", "program", "chromium") if "breakdown" in s.get(k, {})]
    if not subjects:
        return []
    totals = {k: {} for k in subjects}
    for k in subjects:
        for proc in s[k]["breakdown"]:
            for group, kib in proc["pss_kib"].items():
                totals[k][group] = totals[k].get(group, 0) + kib
    groups = sorted({g for t in totals.values() for g in t}, key=lambda g: -totals[subjects[0]].get(g, 0))
    mib = lambda kib: f"{kib / 1024:.1f}"
    out = ["## Where the memory goes", "",
           "One more start of each subject after the measured runs, one second after its first paint: PSS in MiB "
           "by kind of mapping, summed over the process tree (`bench/bench.py`, `GROUPS`).", "",
           "| mappings | " + " | ".join(subjects) + " |", "|---|" + "---|" * len(subjects)]
    for g in groups:
        out.append(f"| {g} | " + " | ".join(mib(totals[k].get(g, 0)) for k in subjects) + " |")
    out.append("| **total** | " + " | ".join(mib(sum(totals[k].values())) for k in subjects) + " |")
    out += ["", "By process (MiB):", ""]
    for k in subjects:
        procs = sorted(s[k]["breakdown"], key=lambda p: -sum(p["pss_kib"].values()))
        out.append(f"- {k}: " + ", ".join(f"{p['name']} {mib(sum(p['pss_kib'].values()))}" for p in procs))
    return out


def idle_rows(idle):
    """The window left alone: the private memory at the end against the
    start, each against its own noise (the spread of the first third of the
    samples, at least 1 MiB), and the relay's requests signed in and signed
    out."""
    samples = idle["samples"]
    third = max(1, len(samples) // 3)
    rows = []
    for key, what in (("program_private_kib", "the program's process"), ("private_kib", "the whole tree")):
        first = [x[key] for x in samples[:third]]
        last = [x[key] for x in samples[-third:]]
        growth = (median(last) - median(first)) / 1024
        noise = max(max(first) - min(first), 1024) / 1024
        rows.append((f"Idle {idle['minutes']:g} min, a refresh every {idle['interval_s']} s: memory of {what}",
                     f"{median(first) / 1024:.1f} → {median(last) / 1024:.1f} MiB ({growth:+.1f} MiB; noise {noise:.1f} MiB)",
                     None, "growth within noise", growth <= noise))
    rows.append((f"Relay requests, signed in for {idle['minutes']:g} min", f"{idle['signed_in_requests']}", None,
                 "(no target)", None))
    rows.append((f"Relay requests, signed out for {idle['signed_out_s']:g} s", f"{idle['signed_out_requests']}", None,
                 "0", idle["signed_out_requests"] == 0))
    return rows


def main():
    r = json.load(open(sys.argv[1]))
    s = r["start_up"]
    paint = {k: median(v["paint_ms"]) for k, v in s.items()}
    pss = {k: median(v["pss_kib"]) / 1024 for k, v in s.items()}
    procs = {k: max(v["processes"]) for k, v in s.items()}
    runs = len(s["program"]["paint_ms"])

    def paired(measure, a, b):
        """Median of the per-round ratios: rounds run back to back, so this
        ratio is the one least moved by the machine's other work."""
        return median([x / y for x, y in zip(s[a][measure], s[b][measure])])
    listing = r["listing"]
    prog_list, curl_list = median(listing["program_ms"]), median(listing["curl_ms"])
    size_mb = r["program_bytes"] / 1e6
    page_kb = r["page_gzip_bytes"] / 1e3

    rows = [
        ("First paint, program / floor", f"{paint['program']:.0f} ms / {paint['floor']:.0f} ms "
         f"(paired rounds: {paired('paint_ms', 'program', 'floor'):.2f}×)",
         paint["program"] / paint["floor"], "≤ 1.00×", paint["program"] / paint["floor"] <= 1.00),
        ("First paint, program / Chromium", f"{paint['program']:.0f} ms / {paint['chromium']:.0f} ms",
         paint["program"] / paint["chromium"], "(no target)", None),
        ("PSS, program / floor", f"{pss['program']:.1f} MiB / {pss['floor']:.1f} MiB "
         f"(paired rounds: {paired('pss_kib', 'program', 'floor'):.2f}×)",
         pss["program"] / pss["floor"], "≤ 1.00×", pss["program"] / pss["floor"] <= 1.00),
        ("PSS, program / Chromium", f"{pss['program']:.1f} MiB / {pss['chromium']:.1f} MiB",
         pss["program"] / pss["chromium"], "≤ 0.60×", pss["program"] / pss["chromium"] <= 0.60),
        ("Stripped program", f"{r['program_bytes']:,} bytes", None, "≤ 1 MB", r["program_bytes"] <= 1_000_000),
        ("Page JS + CSS, gzip -9", f"{r['page_gzip_bytes']:,} bytes", None, "≤ 25 KB", r["page_gzip_bytes"] <= 25_000),
        ("100-page listing, program / curl", f"{prog_list:.0f} ms / {curl_list:.0f} ms (paired rounds: "
         f"{median([a / b for a, b in zip(listing['program_ms'], listing['curl_ms'])]):.2f}×)",
         prog_list / curl_list, "≤ 1.00×", prog_list / curl_list <= 1.00),
    ]

    idle = r.get("idle")
    if idle:
        rows.extend(idle_rows(idle))

    out = []
    w = out.append
    w("# Benchmarks")
    w("")
    w("Written by `make bench` (bench/run.sh); do not edit by hand. Each benchmark compares its subjects in one run: "
      f"medians of {runs} measured runs after one warm-up run of each.")
    w("")
    w("| measure | figures (medians) | ratio | target | |")
    w("|---|---|---|---|---|")
    for name, fig, ratio, target, ok in rows:
        w(f"| {name} | {fig} | {'' if ratio is None else f'{ratio:.2f}×'} | {target} | "
          f"{'' if ok is None else verdict(ok)} |")
    w("")
    w("All runs (first paint in ms, PSS in KiB, processes in the tree):")
    w("")
    w(f"Fastest first paint: floor {min(s['floor']['paint_ms']):.0f} ms, program {min(s['program']['paint_ms']):.0f} ms, "
      f"Chromium {min(s['chromium']['paint_ms']):.0f} ms.")
    w("")
    w("| subject | first paint | PSS | processes |")
    w("|---|---|---|---|")
    for k in ("floor", "program", "chromium"):
        w(f"| {k} | {', '.join(f'{x:.0f}' for x in s[k]['paint_ms'])} | {', '.join(str(x) for x in s[k]['pss_kib'])} "
          f"| {procs[k]} |")
    w(f"| listing, program | {', '.join(f'{x:.0f}' for x in listing['program_ms'])} ms | | |")
    w(f"| listing, curl | {', '.join(f'{x:.0f}' for x in listing['curl_ms'])} ms | | |")
    w("")
    if idle:
        w(f"The window idle, one sample a refresh (seconds since the first, private memory of the program / of the "
          f"whole tree in KiB, the relay's requests so far): "
          + "; ".join(f"{x['s']} s {x['program_private_kib']} / {x['private_kib']} ({x['requests']})"
                      for x in idle["samples"])
          + ".")
        w("")
    out.extend(breakdown(s))
    w("")
    w("## Machine")
    w("")
    out.extend(machine())
    w("")
    for part in ("method.md", "findings.md"):
        with open(os.path.join(os.path.dirname(__file__), part)) as f:
            w("")
            out.append(f.read().rstrip())
    print("\n".join(out))


if __name__ == "__main__":
    main()
