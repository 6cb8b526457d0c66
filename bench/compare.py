#!/usr/bin/env python3
"""Paired start-up comparison of program builds against the floor, for
deciding whether a change buys anything: subjects interleaved round by
round, medians and per-round ratios. Run inside the benchmark's world, after
`make bench` has built build/bench:

  tests/support/test-session.sh scripts/with-xvfb.sh \
    python3 bench/compare.py ROUNDS old=/tmp/nurelo-old new=build/bench/src/nurelo [name=PATH+VAR:VALUE ...]

A subject's PATH may carry one environment variable for that subject only
(PATH+VAR:VALUE). Prints paint and PSS medians and each subject's paired ratio
to the floor and to the first subject.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
rounds = int(sys.argv[1])
env, program_env = bench.environments()
page = os.path.join(top, "build/bench/ui-dist")
probe = os.path.join(top, "bench/floor/probe.js")
subjects = {"floor": ([os.path.join(top, "build/bench/floor"), page, probe], env)}
for arg in sys.argv[2:]:
    name, path = arg.split("=", 1)
    extra = {}
    if "+" in path:
        path, setting = path.split("+", 1)
        key, value = setting.split(":", 1)
        extra[key] = value
    subjects[name] = ([path], dict(program_env, **extra))

results = {name: {"ms": [], "pss": []} for name in subjects}
for argv, e in subjects.values():  # one warm-up each
    bench.start_up_once(argv, e, 1.0)
for _ in range(rounds):
    for name, (argv, e) in subjects.items():
        ms, pss, _ = bench.start_up_once(argv, e, 1.0)
        results[name]["ms"].append(ms)
        results[name]["pss"].append(pss)

def paired(a, b, key):
    return statistics.median(x / y for x, y in zip(results[a][key], results[b][key]))

names = list(results)
for name in names:
    print(f"{name}: paint {statistics.median(results[name]['ms']):.0f} ms, "
          f"PSS {statistics.median(results[name]['pss']) / 1024:.1f} MiB")
for name in names[1:]:
    print(f"{name} / floor: paint {paired(name, 'floor', 'ms'):.3f}, PSS {paired(name, 'floor', 'pss'):.3f}")
for name in names[2:]:
    faster = sum(x < y for x, y in zip(results[name]["ms"], results[names[1]]["ms"]))
    print(f"{name} / {names[1]}: paint {paired(name, names[1], 'ms'):.3f} (faster in {faster} of {rounds}), "
          f"PSS {paired(name, names[1], 'pss'):.3f}")
