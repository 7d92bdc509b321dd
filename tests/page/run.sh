#!/usr/bin/env bash
# Runs the dashboard page's browser tests (node --test, headless Chromium).
# Exits 77, which CTest reports as skipped, only when Chromium is missing.
set -euo pipefail
cd "$(dirname "$0")"

chromium=${QUORVEX_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "SKIP: no Chromium at $chromium (scripts/install-deps installs it)"
  exit 77
fi
command -v node >/dev/null || { echo "node is missing (scripts/install-deps installs it)" >&2; exit 1; }

# Install the locked playwright-core when it is absent or another version.
# It drives the system Chromium and never downloads a browser of its own.
want=$(node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('./node_modules/playwright-core/package.json').version } catch (e) { '' }")
if [ "$want" != "$have" ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi

# A bound on each test, where this node knows the flag: a test that hangs
# fails with its name instead of holding the run to CTest's limit.
limit=()
if node --help | grep -q -- '--test-timeout'; then limit=(--test-timeout=240000); fi
exec node --test --test-concurrency=1 "${limit[@]}" "$@" ./*.test.js
