# The driver, its libraries and the tools compiled once with clang++ as well,
# warnings as errors: a second compiler's warnings catch what g++ misses.
# Only compiled; the suites ran on the g++ trees.
set -eu
JOBS=$(nproc 2>/dev/null || echo 2)
BUILD=${ZELFX_CLANG_BUILD:-build-clang}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELFX_WERROR=ON -DZELFX_BUILD_TESTS=OFF -DZELFX_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$JOBS"
