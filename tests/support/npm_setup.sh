#!/bin/sh
# Installs a test's npm packages (package-lock.json in the current folder):
# from npm's cache when it has them, else from the registry. Run at test
# time, never at build time. Without the registry or npm the tests that
# need the packages are skipped: exit 77 with the reason.
set -u
if ! command -v npm >/dev/null 2>&1; then
    echo "npm_setup: npm is not installed (scripts/setup.sh installs it); the tests that need $(pwd) are skipped" >&2
    exit 77
fi
npm ci --offline --ignore-scripts --no-audit --no-fund >/dev/null 2>&1 && exit 0
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error && exit 0
echo "npm_setup: cannot install the npm packages of $(pwd) (offline, and not in npm's cache); the tests that need them are skipped" >&2
exit 77
