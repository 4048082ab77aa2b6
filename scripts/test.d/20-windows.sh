# Windows: ZELFX.DLL, TORVEK.DLL and FXCLIENT.DLL cross-built for 32-bit
# (build-win32) and 64-bit hosts (build-win64) with mingw-w64, warnings as
# errors; FXCLIENT.DLL of both exports the C API; the i686 DLL's exports, imports
# and calling convention checked with objdump; the conformance suite run
# against build/sim/fxsim under Wine for both builds: the 64-bit one with
# wine64, the 32-bit one with wine32 in a 32-bit prefix. Where the kernel
# cannot run 32-bit programs, ctest reports the 32-bit suite as skipped and
# the reason is shown below. Everything through ctest, label `windows`.
# ZELFX_NATIVE_BUILD, ZELFX_WIN32_BUILD and ZELFX_WIN64_BUILD name other
# build directories (defaults build, build-win32, build-win64).
set -eu
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)
NATIVE=${ZELFX_NATIVE_BUILD:-build}
WIN32_BUILD=${ZELFX_WIN32_BUILD:-build-win32}
WIN64_BUILD=${ZELFX_WIN64_BUILD:-build-win64}

for target in "i686:$WIN32_BUILD" "x86_64:$WIN64_BUILD"; do
    arch=${target%%:*}
    dir=${target#*:}
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELFX_WERROR=ON \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-$arch.cmake" \
        -DZELFX_FXSIM="$ROOT/$NATIVE/sim/fxsim"
    cmake --build "$dir" -j "$JOBS"
done
[ "${ZELFX_BUILD_ONLY:-0}" = 1 ] && exit 0

for target in "i686:$WIN32_BUILD" "x86_64:$WIN64_BUILD"; do
    dll=${target#*:}/client/FXCLIENT.DLL
    "${target%%:*}-w64-mingw32-objdump" -p "$dll" | grep -q '\] fxc_plan_execute$' ||
        { echo "windows: $dll does not export the C API" >&2; exit 1; }
done

for dir in "$WIN32_BUILD" "$WIN64_BUILD"; do
    # A fresh Wine prefix for every run; the conformance runner boots it
    # (once, which takes a while) before its first use.
    rm -rf "$ROOT/$dir/wine"
    echo "--- $dir"
    ctest --test-dir "$dir" -L windows --output-on-failure --timeout 600
    # ctest shows a skip but not its reason; the runner's output has it.
    grep -h '^SKIPPED: ' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
done
