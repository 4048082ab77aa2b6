# The Debian packages: built with CPack from the native Release tree,
# installed with dpkg into a throw-away root with a dpkg database of its own
# (nothing touches this machine's /usr), checked there, and removed again.
# The check: every file where it belongs, the packaged zelfx runs and finds
# its packaged driver, man finds zelfx(1), libfxclient.so.1 carries its
# soname and a shlibs entry, the packaged Python module imports and loads
# the packaged library, and removing the packages leaves nothing of theirs
# behind.
set -eu
BUILD=${ZELFX_RELEASE_BUILD:-build}
if [ ! -f "$BUILD/CPackConfig.cmake" ]; then
    echo "packages: no Release tree in $BUILD (scripts/test.sh builds it first)" >&2
    exit 1
fi
rm -f "$BUILD"/*.deb
(cd "$BUILD" && cpack -G DEB >cpack.log 2>&1) || { cat "$BUILD/cpack.log"; exit 1; }

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/zelfx-debroot.XXXXXX")
trap 'rm -rf "$ROOT"' EXIT INT TERM
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
touch "$ROOT/var/lib/dpkg/status" "$ROOT/var/lib/dpkg/available"
fail() { echo "packages: $*" >&2; exit 1; }

for deb in "$BUILD"/*.deb; do
    echo "--- $(basename "$deb")"
    dpkg-deb --field "$deb" Package Version Architecture Depends
    dpkg-deb --contents "$deb" | awk '{print "  " $6}' | grep -v '/$' || true
done
# The packages' dependencies are the system's own (libc6, libstdc++6, ...);
# the empty database of the throw-away root does not have them. The
# maintainer scripts (ldconfig) run outside a chroot, since the root has no
# shell, and meet a stand-in ldconfig, so that this machine's loader cache
# stays as it is.
mkdir -p "$ROOT/.stubs"
printf '#!/bin/sh\nexit 0\n' >"$ROOT/.stubs/ldconfig"
chmod +x "$ROOT/.stubs/ldconfig"
rootdpkg() {
    PATH="$ROOT/.stubs:$PATH" dpkg --root="$ROOT" --force-script-chrootless --force-depends \
        --force-not-root "$@" >"$ROOT/dpkg.log" 2>&1 || { cat "$ROOT/dpkg.log"; exit 1; }
}
rootdpkg -i "$BUILD"/*.deb

LIBDIR=$(dirname "$(find "$ROOT/usr" -name libzelfx.so | head -n 1)")
for f in "$LIBDIR/libtorvek.so" "$LIBDIR/pkgconfig/zelfx.pc" "$LIBDIR/cmake/zelfx/zelfxConfig.cmake" \
         "$ROOT/usr/include/zelfx/zelfx.h" "$ROOT/usr/include/zelfx/torvek.h" \
         "$ROOT/usr/bin/zelfx" "$ROOT/usr/bin/fxsim" "$ROOT/usr/share/doc/zelfx/README.md" \
         "$LIBDIR/libfxclient.so.1" "$LIBDIR/libfxclient.so" \
         "$ROOT/usr/include/zelfx/fxclient.h" "$ROOT/usr/bin/fxgate" \
         "$ROOT/usr/lib/python3/dist-packages/fxclient/__init__.py" \
         "$ROOT/usr/lib/python3/dist-packages/fxclient/py.typed" \
         "$ROOT/usr/lib/systemd/system/fxgate.service" \
         "$ROOT/usr/share/doc/zelfx/examples/plant-sim.toml" \
         "$ROOT/usr/share/doc/zelfx/grafana/fxgate-dashboard.json" \
         "$ROOT/usr/share/bash-completion/completions/zelfx" \
         "$ROOT/usr/share/bash-completion/completions/fxgate"; do
    [ -e "$f" ] || fail "not installed: ${f#"$ROOT"}"
done
for page in zelfx.1 fxsim.1 fxgate.8 fxgate.toml.5; do
    name=${page%.*}
    section=${page##*.}
    MANPATH=$ROOT/usr/share/man man -w "$section" "$name" >/dev/null || fail "no man page $name($section)"
    # Rendered as man renders it, with groff's warnings on: none may appear.
    file=$(MANPATH=$ROOT/usr/share/man man -w "$section" "$name")
    warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null) || fail "$page does not render"
    [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
done
for section in EXAMPLES "EXIT STATUS" ENVIRONMENT; do
    MANWIDTH=80 man -l "$(MANPATH=$ROOT/usr/share/man man -w 1 zelfx)" 2>/dev/null | grep -q "^$section" ||
        fail "zelfx(1) has no $section"
done
# Bash completion, with stand-ins for bash-completion's helpers.
for program in zelfx fxgate; do
    [ -f "$ROOT/usr/share/bash-completion/completions/$program" ] || fail "no bash completion for $program"
done
# completions PROGRAM "WORDS|CWORD"...: what the installed completion offers
# for each command line, one line each.
completions() {
    bash -c '
        _init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};
            words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
        _filedir() { :; }
        complete() { :; }
        . "$1/usr/share/bash-completion/completions/$2"
        shift 2
        for line in "$@"; do
            read -r -a COMP_WORDS <<<"${line%|*}"; COMP_CWORD=${line#*|}
            COMPREPLY=(); "_${COMP_WORDS[0]}"; echo "${COMPREPLY[*]}"
        done' _ "$ROOT" "$@"
}
completed=$(completions zelfx "zelfx --protocol c|2" "zelfx --port ttyUSB0 re|3" "zelfx read D0 --c|3")
[ "$completed" = "$(printf "computer-link\nread\n--count --csv")" ] ||
    fail "zelfx's completion offers: $completed"
completed=$(completions fxgate "fxgate t|1" "fxgate tags c|2" "fxgate tags comments x.csv --enc|4" \
    "fxgate --ch|1")
[ "$completed" = "$(printf "tags\ncomments\n--encoding\n--check")" ] ||
    fail "fxgate's completion offers: $completed"
grep -q '^prefix=\${pcfiledir}' "$LIBDIR/pkgconfig/zelfx.pc" || fail "zelfx.pc is not relocatable"
"$ROOT/usr/bin/zelfx" info | grep -q "Mitsubishi FX" ||
    fail "the packaged zelfx does not reach its driver"
"$ROOT/usr/bin/fxgate" --check "$ROOT/usr/share/doc/zelfx/examples/plant-sim.toml" >/dev/null ||
    fail "the packaged fxgate does not accept its example configuration"
# libfxclient.so.1 is the library (soname), libfxclient.so the link to build
# against it; the driver keeps its unversioned name.
[ "$(readlink "$LIBDIR/libfxclient.so")" = libfxclient.so.1 ] ||
    fail "libfxclient.so does not link to libfxclient.so.1"
objdump -p "$LIBDIR/libfxclient.so.1" | grep -q 'SONAME *libfxclient.so.1$' ||
    fail "libfxclient.so.1 has no soname libfxclient.so.1"
libdeb=$(ls "$BUILD"/libzelfx_*.deb)
dpkg-deb --info "$libdeb" shlibs | grep -q '^libfxclient 1 libzelfx (>= ' ||
    fail "libzelfx has no shlibs entry for libfxclient.so.1: $(dpkg-deb --info "$libdeb" shlibs 2>&1)"
# The module from the package finds the packaged library by its soname (the
# loader's path stands in for the system's library directory).
version=$(env -u FXCLIENT_LIBRARY PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$ROOT/usr/lib/python3/dist-packages" \
    LD_LIBRARY_PATH="$LIBDIR" /usr/bin/python3 -c "import fxclient; print(fxclient.library_version())") ||
    fail "the packaged fxclient module does not import or load its library"
[ "$version" = "$(dpkg-deb --field "$libdeb" Version | cut -d- -f1)" ] ||
    fail "the packaged module loaded libfxclient $version"
echo "packages: installed into $ROOT and checked"

rootdpkg -P python3-fxclient zelfx-tools libzelfx
left=$(find "$ROOT/usr" -type f 2>/dev/null | head -n 5)
[ -z "$left" ] || fail "files left after removal: $left"
echo "packages: removed cleanly"
