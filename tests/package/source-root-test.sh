#!/usr/bin/env bash
# Builds the source in a minimal Debian 13 (mmdebstrap --variant=apt) with
# that release's compilers, GCC and clang, and runs the C++ suites (make
# test-core) on each of the two builds there. The tree builds without a
# warning on Debian 12, so any warning of either compiler fails the check.
#
#   source-root-test.sh [--release NAME] DEV_BUILD
#   source-root-test.sh [--release NAME] --prepare    only make the cached root
#
# NAME is trixie (the default). The page is not built in the root: the
# builds embed DEV_BUILD's (ui-dist), which npm and Vite made out here.
#
# The root holds the packages of the [build] and [core] groups of
# scripts/debian-packages.list, and the release's clang. It is made once and
# kept in build/minimal-root (or MINIMAL_ROOT_CACHE) as NAME-source/, and made
# again after a week or when those packages change. Each run lays a throwaway
# layer over it (overlayfs), sees the source read-only, and keeps what the
# builds and the suites printed in NAME-source-gcc.log and
# NAME-source-clang.log beside the root.
# Needs root and the Debian archive; without either it says why and skips
# (exit 77). SOURCE_ROOT_JOBS (at most 4 by default) compiles and tests run
# at once.
set -euo pipefail
top=$(readlink -f "$(dirname "$0")/../..")

# ---- inside the root: build with one compiler, then the suites -------------------
if [ "${1:-}" = __inside ]; then
  compiler=$2 jobs=$3
  tree=/build/$compiler
  log=/logs/source-$compiler.log
  case $compiler in
    gcc) set -- ;;
    clang) set -- -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ;;
  esac
  cd /src
  echo "$($compiler --version | head -n1)"
  # The developer build, the page taken from outside.
  { cmake --preset dev -B "$tree" -DNURELO_BUILD_UI=OFF -DNURELO_UI_DIST=/page "$@" &&
    cmake --build "$tree" -j"$jobs"; } >"$log" 2>&1 || { tail -n 60 "$log"; echo "the $compiler build failed"; exit 1; }
  if grep -E 'warning:|CMake Warning' "$log" >/logs/warnings; then
    sed -n '1,60p' /logs/warnings
    echo "the $compiler build warns ($(wc -l </logs/warnings) lines, $log)"
    exit 1
  fi
  echo "built without a warning"
  exec make --no-print-directory test-core BUILD="$tree" CTEST_JOBS="$jobs"
fi

release=trixie
if [ "${1:-}" = --release ]; then
  release=${2:?--release needs a Debian release name}
  shift 2
fi
case $release in trixie) ;; *) echo "source-root: no source check for $release" >&2; exit 2 ;; esac
prepare_only=
if [ "${1:-}" = --prepare ]; then
  prepare_only=1
else
  dev=$(readlink -f "${1:?usage: source-root-test.sh [--release NAME] DEV_BUILD | --prepare}")
fi
cache=${MINIMAL_ROOT_CACHE:-$top/build/minimal-root}
mkdir -p "$cache"
cache=$(readlink -f "$cache")
mirror=http://deb.debian.org/debian
say() { echo "source-root $release: $*"; }
# 77 is CTest's skip; making the root ahead (--prepare) is not a test.
skip() { say "skipped: $*"; [ -n "$prepare_only" ] && exit 0; exit 77; }
fail() { echo "source-root $release: FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to build and enter a Debian root"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed (scripts/install-deps.sh)"
probe=$(mktemp -d)
mkdir "$probe/l" "$probe/u" "$probe/w" "$probe/m"
unshare --mount -- mount -t overlay overlay -o "lowerdir=$probe/l,upperdir=$probe/u,workdir=$probe/w" "$probe/m" 2>/dev/null ||
  { rm -rf "$probe"; skip "no overlay file system here (a throwaway layer over the cached root)"; }
rm -rf "$probe"
if [ -z "$prepare_only" ]; then
  [ -f "$dev/ui-dist/index.html" ] || skip "$dev has no built page (ui-dist)"
fi

# ---- the cached root -------------------------------------------------------------
root=$cache/$release-source
packages=$("$top/scripts/install-deps.sh" --list build core | sort -u | tr '\n' ' ')clang
if [ "$(cat "$root.packages" 2>/dev/null)" != "$packages" ] || [ -z "$(find "$root.packages" -mtime -7 2>/dev/null)" ]; then
  curl -sfI --max-time 15 "$mirror/dists/$release/InRelease" >/dev/null ||
    skip "the Debian archive ($mirror) is not reachable"
  say "building a $release root with the build's packages into $root"
  start=$SECONDS
  rm -rf "$root" "$root.new" "$root.packages"
  mmdebstrap --quiet --variant=apt --format=directory --include="${packages// /,}" \
    "$release" "$root.new" "$mirror"
  mv "$root.new" "$root"
  echo "$packages" >"$root.packages"
  say "root built in $((SECONDS - start)) s ($(du -sh "$root" | cut -f1))"
fi
if [ -n "$prepare_only" ]; then
  say "root ready: $root"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/source-root.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root" "$work/logs"
jobs=${SOURCE_ROOT_JOBS:-$(n=$(nproc); [ "$n" -gt 4 ] && n=4; echo "$n")}

# In mount and process namespaces of its own: the layer over the cached root,
# the source and the page read-only, and whatever the tests start, all gone
# with it.
cat >"$work/enter.sh" <<'EOF'
set -eu
lower=$1 work=$2 src=$3 page=$4 logs=$5; shift 5
root=$work/root
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mkdir -p "$root/src" "$root/page" "$root/logs" "$root/build"
mount --bind -o ro "$src" "$root/src"
mount --bind -o ro "$page" "$root/page"
mount --bind "$logs" "$root/logs"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount -t tmpfs tmp "$root/tmp"
# The root of the namespace, not a chroot: a path in /proc/PID/exe of a
# process in another mount namespace is then the path the tests expect.
mkdir -p "$root/.host"
cd "$root"
pivot_root . .host
umount -l /.host
exec env -i PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
EOF

start=$SECONDS
say "$(chroot "$root" dpkg-query -W -f='${db:Status-Abbrev}${Package} ${Version}\n' \
  'libglib2.0-0*' 'libgtk-3-0*' libwebkit2gtk-4.1-0 libsoup-3.0-0 gcc-14 'clang-[0-9]*' 2>/dev/null |
  sed -n 's/^ii *//p' | paste -sd, | sed 's/,/, /g')"
for compiler in gcc clang; do
  began=$SECONDS
  say "$compiler: building and running the C++ suites"
  status=0
  # A fresh layer for each compiler.
  rm -rf "$work/upper" "$work/overlay-work"
  mkdir "$work/upper" "$work/overlay-work"
  unshare --mount --propagation private --pid --fork --kill-child -- \
    sh "$work/enter.sh" "$root" "$work" "$top" "$dev/ui-dist" "$work/logs" \
    bash /src/tests/package/source-root-test.sh __inside "$compiler" "$jobs" >"$work/$compiler.out" 2>&1 || status=$?
  cat "$work/logs/source-$compiler.log" "$work/$compiler.out" >"$cache/$release-source-$compiler.log" 2>/dev/null || true
  grep -E '^(gcc|clang|Debian clang|built without|.*tests passed|the .* (failed|warns))|\(Skipped\)' "$work/$compiler.out" |
    sed "s/^/source-root $release:   /" || true
  if [ "$status" != 0 ]; then
    tail -n 80 "$work/$compiler.out" | sed "s/^/source-root $release:   /" >&2
    fail "$compiler: the build or the suites failed (the whole log: $cache/$release-source-$compiler.log)"
  fi
  say "  $compiler: done in $((SECONDS - began)) s"
done
say "passed in $((SECONDS - start)) s"
