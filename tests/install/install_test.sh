#!/bin/sh
# Installs the build into a throw-away staging prefix, checks the layout, and
# builds an external C program against it twice, through pkg-config and
# through find_package(zelfx CONFIG); each build must load the driver and get
# the documented GetZelInfo answer. The installed zelfx must find its driver
# and have its man page.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -eu
BUILD=$1
SRC=$2
CC=$3
STAGE=$(mktemp -d "${TMPDIR:-/tmp}/zelfx-stage.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT INT TERM
PREFIX=$STAGE/prefix

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" >"$STAGE/install.log" 2>&1 ||
    { cat "$STAGE/install.log" >&2; fail "cmake --install failed"; }

LIBDIR=$(dirname "$(find "$PREFIX" -name libzelfx.so | head -n 1)")
[ -n "$LIBDIR" ] && [ "$LIBDIR" != . ] || fail "no libzelfx.so installed"
for f in "$LIBDIR/libtorvek.so" "$PREFIX/include/zelfx/zelfx.h" "$PREFIX/include/zelfx/torvek.h" \
         "$LIBDIR/pkgconfig/zelfx.pc" "$LIBDIR/cmake/zelfx/zelfxConfig.cmake" \
         "$LIBDIR/cmake/zelfx/zelfxConfigVersion.cmake" "$PREFIX/share/doc/zelfx/README.md"; do
    [ -f "$f" ] || fail "missing ${f#"$PREFIX"/}"
done
for program in zelfx fxsim; do
    [ -x "$PREFIX/bin/$program" ] || fail "missing bin/$program"
    [ -s "$PREFIX/share/man/man1/$program.1" ] || fail "missing the man page of $program"
done
MANPATH=$PREFIX/share/man man -w zelfx >/dev/null || fail "man does not find zelfx(1)"
MANPATH=$PREFIX/share/man MANWIDTH=80 man zelfx 2>/dev/null | grep -q "zelfx" ||
    fail "man zelfx shows nothing"
echo "layout: ok (libraries in ${LIBDIR#"$PREFIX"/})"

# The installed program finds the installed driver by itself.
"$PREFIX/bin/zelfx" info >"$STAGE/info.txt" 2>&1 ||
    { cat "$STAGE/info.txt" >&2; fail "the installed zelfx cannot use its driver"; }
grep -q "Mitsubishi FX" "$STAGE/info.txt" || fail "zelfx info: $(cat "$STAGE/info.txt")"
echo "installed zelfx: ok"

# Through pkg-config.
export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
FLAGS=$(pkg-config --cflags --libs zelfx) || fail "pkg-config does not know zelfx"
# shellcheck disable=SC2086
"$CC" -std=c99 -Wall -Wextra -Werror -o "$STAGE/zelinfo-pc" "$SRC/tests/install/consumer/zelinfo.c" $FLAGS ||
    fail "the program does not build with: pkg-config --cflags --libs zelfx ($FLAGS)"
LD_LIBRARY_PATH=$LIBDIR "$STAGE/zelinfo-pc" || fail "the pkg-config build failed"
echo "pkg-config: ok ($FLAGS)"

# Through find_package.
cmake -S "$SRC/tests/install/consumer" -B "$STAGE/consumer" -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_PREFIX_PATH="$PREFIX" >"$STAGE/consumer.log" 2>&1 &&
    cmake --build "$STAGE/consumer" >>"$STAGE/consumer.log" 2>&1 ||
    { cat "$STAGE/consumer.log" >&2; fail "the program does not build with find_package(zelfx)"; }
LD_LIBRARY_PATH=$LIBDIR "$STAGE/consumer/zelinfo" || fail "the find_package build failed"
echo "find_package: ok"
