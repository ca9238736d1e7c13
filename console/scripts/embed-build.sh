#!/usr/bin/env bash
# Builds console/dist for embedding into the server. Several build directories
# may run this at once, so installs and builds are serialised on a lock file;
# `npm ci` runs only when the lock file is newer than the installed tree.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 9>.build.lock
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
npm run build --silent
