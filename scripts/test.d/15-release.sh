# The Release tree, the build type users pick first: everything built with
# g++ at -O3 and warnings as errors, then every suite run. The soak runs
# shorter (ZELFX_SOAK_TRANSACTIONS, default 3000 here) since the full soak
# already ran in the native stage. Installed under /usr, so that the package
# stage (50-packages) can build the Debian packages from this tree.
set -eu
JOBS=$(nproc 2>/dev/null || echo 2)
BUILD=${ZELFX_RELEASE_BUILD:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELFX_WERROR=ON \
    -DZELFX_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$BUILD" -j "$JOBS"
echo "release: soak shortened to ${ZELFX_SOAK_TRANSACTIONS:=3000} transactions"
export ZELFX_SOAK_TRANSACTIONS
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300
