#!/usr/bin/env bash
# Compile time of one build, from scratch and without ccache:
#   bench/build-time.sh BUILD [OUTDIR]
# BUILD is dev, asan, tsan, release or fuzz, configured as the Makefile does
# and building the targets the Makefile builds for it. OUTDIR (default
# /tmp/build-time/BUILD) is removed first. Extra configure arguments come
# from BUILD_TIME_CMAKE_ARGS (for example -DNURELO_UI_DIST=... to keep the
# page's npm install out of the run). Prints the compiles summed, CPU (user +
# system, from bench/compile-cpu.sh around every compile) and wall (from
# .ninja_log), and the five most expensive objects.
#   bench/build-time.sh --report BUILD OUTDIR
# prints the figures of a tree measured before, without building.
set -euo pipefail
report_only=
if [ "${1:-}" = --report ]; then report_only=1; shift; fi
build=${1:?usage: build-time.sh dev|asan|tsan|release|fuzz [OUTDIR]}
src=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-/tmp/build-time/$build}
jobs=${JOBS:-2}
if [ -z "$report_only" ]; then
rm -rf "$out"; mkdir -p "$out"
out=$(cd "$out" && pwd)
log=$out/compile-cpu.log
launcher="$src/bench/compile-cpu.sh;$log"
# ccache off: a hit would measure the cache, not the compiler.
export CCACHE_DISABLE=1
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
read -r -a extra <<<"${BUILD_TIME_CMAKE_ARGS:-}"
common=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher" "${extra[@]}")

case $build in
  dev|release)  targets=(all) ;;
  asan|tsan)    targets=($(sed -n 's/^SANITIZED := //p' "$src/Makefile") faults_tests) ;;
  fuzz)         targets=(fuzz_targets) ;;
  *) echo "unknown build: $build" >&2; exit 2 ;;
esac
start=$(date +%s)
if [ "$build" = fuzz ]; then
  /usr/bin/cmake -S "$src" -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNURELO_FUZZ=ON -DNURELO_BUILD_TESTS=OFF -DNURELO_BUILD_UI=OFF \
    "${common[@]}" >/dev/null
else
  (cd "$src" && /usr/bin/cmake --preset "$build" -B "$out" "${common[@]}" >/dev/null)
fi
/usr/bin/cmake --build "$out" -j"$jobs" --target "${targets[@]}" >"$out/build-output.log"
end=$(date +%s)
echo $((end - start)) >"$out/build-seconds"
fi

python3 - "$out" "$build" "$(cat "$out/build-seconds" 2>/dev/null || echo 0)" <<'PY'
import os, sys
out, build, wall_total = sys.argv[1], sys.argv[2], int(sys.argv[3])
compiled = (".o", ".gch", ".pch")
wall = {}
with open(os.path.join(out, ".ninja_log")) as f:
    for line in f:
        if line.startswith("#"):
            continue
        start, end, _, target, _ = line.rstrip("\n").split("\t")
        if target.endswith(compiled):
            wall[target] = (int(end) - int(start)) / 1000
cpu = {}
with open(os.path.join(out, "compile-cpu.log")) as f:
    for line in f:
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[3].strip().endswith(compiled):
            t = parts[3].strip()
            try:
                cpu[os.path.relpath(t, out) if os.path.isabs(t) else t] = float(parts[0]) + float(parts[1])
            except ValueError:
                pass
def short(t):
    t = t.replace("CMakeFiles/", "")
    return t
print(f"build {build}: {len(cpu)} compiles, CPU {sum(cpu.values()):.0f} s, "
      f"wall {sum(wall.values()):.0f} s summed; whole build {wall_total} s wall")
print("slowest (CPU s, wall s):")
for t, c in sorted(cpu.items(), key=lambda kv: -kv[1])[:5]:
    print(f"  {c:6.1f} {wall.get(t, float('nan')):6.1f}  {short(t)}")
PY
