#!/bin/sh
# Builds zelfx and runs every test suite: unit, serial, simulator, host and
# integration tests natively in the Release (-O3) tree users build; the same
# suites under ASan+UBSan in a Debug tree (assertions on); the Windows DLLs
# with their conformance suite under Wine; bounded fuzzing; a smoke run of
# the benchmarks; a clang++ build of the driver and tools, and the Debian
# packages, built from the native tree, installed into a throw-away root.
# Every tree is built with warnings as errors (ZELFX_WERROR).
# Usage: scripts/test.sh [--quick]   (--quick: native only)
set -eu
export ZELFX_WERROR=ON

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
QUICK=0
[ "${1:-}" = "--quick" ] && QUICK=1

"$ROOT/scripts/setup.sh"

JOBS=$(nproc 2>/dev/null || echo 2)
step() { printf '\n=== %s ===\n' "$*"; }

step "native build and tests"
# Installed under /usr, so that the package stage can build the Debian
# packages from this tree. CMake's default generator (Unix Makefiles), as a
# user's plain `cmake -S . -B build && cmake --build build` has it; the
# other trees use Ninja.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZELFX_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build -j "$JOBS"
# The suites mostly wait on sockets, pseudo-terminals and timers (at one
# test per core they kept the cores about 15 % busy), so two run per core.
ctest --test-dir build --output-on-failure -j "$((JOBS * 2))" --timeout 300

[ "$QUICK" = 1 ] && exit 0

for stage in "$ROOT"/scripts/test.d/*.sh; do
    [ -e "$stage" ] || continue
    step "$(basename "$stage" .sh)"
    started=$(date +%s)
    sh "$stage"
    echo "$(basename "$stage" .sh): $(($(date +%s) - started)) s"
done

step "all suites passed"
