#!/bin/sh
# Installs the Debian packages that building and testing zelfx needs.
# Idempotent: only missing packages are installed.
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config clang-14 clang-format \
libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev \
nlohmann-json3-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 \
binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine64 wine32:i386 socat help2man \
libtomlplusplus-dev libmosquitto-dev mosquitto mosquitto-clients \
libcpp-httplib-dev libboost-dev libmodbus-dev libprotobuf-dev protobuf-compiler python3-pymodbus python3-serial-asyncio chromium curl nodejs \
man-db file"

# The Python module's tests and its offline pip install (tests/python).
PACKAGES="$PACKAGES python3-pytest python3-venv python3-setuptools python3-wheel"

# The benchmarks' curve (bench/scale_plot.sh) and profiles of fxgate.
PACKAGES="$PACKAGES gnuplot-nox linux-perf"

# fxgate's store (the outbox and the lasting history) and its CLI for tests.
PACKAGES="$PACKAGES libsqlite3-dev sqlite3"

# scripts/setup.sh --gateway: only what building and running fxgate and
# fxsim needs (scripts/gateway-demo.sh), without the test, Windows and
# fuzzing tool chains.
GATEWAY_PACKAGES="build-essential cmake ninja-build pkg-config nlohmann-json3-dev libcli11-dev \
libtomlplusplus-dev libmosquitto-dev mosquitto mosquitto-clients libcpp-httplib-dev libboost-dev \
libmodbus-dev python3-pymodbus curl"
GATEWAY_PACKAGES="$GATEWAY_PACKAGES libsqlite3-dev"
GATEWAY_ONLY=0
if [ "${1:-}" = "--gateway" ]; then
    PACKAGES=$GATEWAY_PACKAGES
    GATEWAY_ONLY=1
fi

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

# wine32 (the 32-bit Windows build's conformance suite) comes from the i386
# architecture.
if [ "$GATEWAY_ONLY" = 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: adding the i386 architecture" >&2
    $SUDO dpkg --add-architecture i386
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "setup: installing$missing" >&2
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi

# npm installs the Sparkplug tests' outside decoder (tests/sparkplug, whose
# ctest step runs `npm ci`). Some Node.js packages bring it along; Debian's
# comes without it.
if ! command -v npm >/dev/null 2>&1; then
    echo "setup: installing npm" >&2
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
fi
