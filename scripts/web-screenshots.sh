#!/bin/sh
# Makes the screenshots of fxgate's page in docs/img/ again: runs the page's
# browser tests (tests/web) with their screenshots going there. The big
# plant (3 PLCs x 400 tags, one offline) is shot twice: with this page
# ("after") and with the page's files of an earlier revision ("before").
#
#   scripts/web-screenshots.sh [REV]   # REV: the "before" page (default f1656b0,
#                                      # the page before the operator's screen)
#   BUILD_DIR=build scripts/web-screenshots.sh
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rev=${1:-f1656b0}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target web_test >/dev/null

old=$(mktemp -d /tmp/fxgate-old-page.XXXXXX)
trap 'rm -rf "$old"' EXIT
for f in index.html app.js app.css; do
    git -C "$root" show "$rev:gateway/web/$f" >"$old/$f"
done

shots=$(mktemp -d /tmp/fxgate-shots.XXXXXX)
FXGATE_SCREENSHOTS=$shots FXGATE_OLD_PAGE=$old \
    "$build/tests/web/web_test" --gtest_filter='WebPage.*'
mkdir -p "$root/docs/img"
for f in fxgate-page.png fxgate-page-confirm.png fxgate-page-offline-dark.png fxgate-big-offline.png \
    fxgate-big-offline-before.png fxgate-big-chart.png fxgate-big-lost.png; do
    cp "$shots/$f" "$root/docs/img/$f"
    echo "docs/img/$f"
done
rm -rf "$shots"
