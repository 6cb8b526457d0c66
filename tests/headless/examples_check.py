#!/usr/bin/env python3
"""The headless guide's examples still answer as documented.

Runs tests/headless/examples.sh (every example for real, in a private
world) and checks each example of docs/headless.md against what it printed:
an example's command must have been run, and its documented answers must be
what that run answered, in any order (commands that talk to the relay answer
as they finish). In the guide "…" stands for any text (an address, a secret,
a fresh key's preview).

    examples_check.py EXAMPLES_SCRIPT BUILD GUIDE
"""
import re
import subprocess
import sys


def blocks(lines):
    """(command, [answer lines]) for every "$ " line, up to the next one or a blank line."""
    out = []
    for line in lines:
        if line.startswith("$ "):
            out.append((re.sub(r"\s+#.*$", "", line[2:]).strip(), []))
        elif not line.strip():
            if out and out[-1][0] is not None:
                out.append((None, []))
        elif out and out[-1][0] is not None:
            out[-1][1].append(line)
    return [b for b in out if b[0] is not None]


def guide_examples(text):
    lines, inside = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            inside = not inside
            lines.append("")
        elif inside:
            lines.append(line)
    return blocks(lines)


def pattern(line):
    return re.compile("^" + ".*?".join(re.escape(part) for part in line.split("…")) + "$")


def answers_match(documented, ran):
    left = list(ran)
    for line in documented:
        p = pattern(line)
        hit = next((i for i, got in enumerate(left) if p.match(got)), None)
        if hit is None:
            return False
        left.pop(hit)
    return True


def main():
    script, build, guide = sys.argv[1:4]
    run = subprocess.run([script, build], capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        print(run.stdout + run.stderr)
        print("FAIL the examples script failed")
        return 1
    ran = blocks(run.stdout.splitlines())
    failures = 0
    examples = guide_examples(open(guide, encoding="utf-8").read())
    for command, documented in examples:
        candidates = [answers for cmd, answers in ran if pattern(command).match(cmd)]
        if not candidates:
            print(f"FAIL never run: $ {command}")
            failures += 1
        elif not any(answers_match(documented, answers) for answers in candidates):
            print(f"FAIL $ {command}\n  documented: {documented}\n  answered:   {candidates}")
            failures += 1
    print(f"{len(examples) - failures} of {len(examples)} examples answer as documented")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
