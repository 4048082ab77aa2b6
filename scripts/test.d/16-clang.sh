# The driver, its libraries and the tools compiled once with clang++ as well,
# warnings as errors: a second compiler's warnings catch what g++ misses.
# Only compiled; the suites ran on the g++ trees. clang's warnings come from
# its front end, not its optimiser, so the tree is built as Release (NDEBUG,
# the code users build) but at -O0 and without debug information: about
# twice as fast. The sanitizer stage builds it meanwhile at the lowest
# priority; then this stage only checks it.
set -eu
JOBS=$(nproc 2>/dev/null || echo 2)
BUILD=${ZELFX_CLANG_BUILD:-build-clang}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O0 -DNDEBUG" \
    -DZELFX_WERROR=ON -DZELFX_BUILD_TESTS=OFF -DZELFX_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$JOBS"
