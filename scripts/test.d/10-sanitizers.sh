# Every test suite of the native build (unit, serial, sim, host,
# integration, soak) built and run again under AddressSanitizer and
# UndefinedBehaviorSanitizer, LeakSanitizer included. Nothing is excluded;
# only the soak runs shorter (ZELFX_SOAK_TRANSACTIONS, default 3000 here)
# since the full soak already ran in the native stage.
set -eu
JOBS=$(nproc 2>/dev/null || echo 2)
# Debug information at level 1 (functions and line tables) is all the
# sanitizers' reports use, and builds faster than the full level.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELFX_SANITIZE=ON -DZELFX_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
cmake --build build-asan -j "$JOBS"
echo "sanitizers: test labels:" $(ctest --test-dir build-asan --print-labels | sed -n 's/^  //p')
echo "sanitizers: soak shortened to ${ZELFX_SOAK_TRANSACTIONS:=3000} transactions"
export ZELFX_SOAK_TRANSACTIONS
# The fuzz, clang and Windows stages' trees build meanwhile at the lowest
# priority, on what the suites leave of the cores; what is left of them
# when the suites end builds at full speed before this stage ends.
. scripts/prebuild.sh
prebuild 30-fuzz 16-clang 20-windows
status=0
# Two suites per core, as in the native stage: under the sanitizers they
# still leave about a third of the cores idle.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$((JOBS * 2))" --timeout 600 || status=$?
prebuilt
exit "$status"
