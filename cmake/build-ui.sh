#!/usr/bin/env bash
# Builds the page into OUTDIR: installs the locked npm packages when needed.
set -euo pipefail
out=${1:?usage: build-ui.sh OUTDIR}
cd "$(dirname "$0")/../ui"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npx vite build --outDir "$out" --emptyOutDir --logLevel warn
