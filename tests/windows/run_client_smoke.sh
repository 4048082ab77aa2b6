#!/bin/sh
# FXCLIENT.DLL under Wine, used by a C program through its import library
# (fxclient_smoke.exe): against one fxsim (FX3U), once over TCP as a serial
# device server and once over MC protocol 1E on UDP, so that Winsock's
# stream and datagram paths both run.
#
# Usage: run_client_smoke.sh --wine WINE --prefix WINEPREFIX --fxsim FXSIM
#                            --smoke fxclient_smoke.exe
# The prefix is the conformance suite's (created on first use).
set -eu

WINE=""
FXSIM=""
SMOKE=""
while [ $# -gt 0 ]; do
    case $1 in
        --wine) WINE=$2; shift 2 ;;
        --prefix) WINEPREFIX=$2; shift 2 ;;
        --fxsim) FXSIM=$2; shift 2 ;;
        --smoke) SMOKE=$2; shift 2 ;;
        *) echo "usage: $0 --wine WINE --prefix DIR --fxsim FXSIM --smoke EXE" >&2; exit 2 ;;
    esac
done
: "${WINEPREFIX:?--prefix is required}"
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -x "$WINE" ] || { echo "Wine not found ('$WINE'): scripts/setup.sh installs it" >&2; exit 1; }
[ -x "$FXSIM" ] || { echo "fxsim not found at '$FXSIM': build the native tree first" >&2; exit 1; }
WINESERVER=$(dirname "$WINE")/wineserver
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelfx-wine-client.XXXXXX")
SIM=""
cleanup() {
    [ -z "$SIM" ] || kill "$SIM" 2>/dev/null || true
    "$WINESERVER" -k >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
WINELOG=$WORK/wine.log

# A server left by an earlier run of this prefix (the conformance suite's)
# may still be on its way out.
"$WINESERVER" -k >/dev/null 2>&1 || true
"$WINESERVER" -w
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating the Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$WINE" wineboot --init >>"$WINELOG" 2>&1
    "$WINESERVER" -w
fi

# Its lines: the pseudo-terminal, 127.0.0.1:PORT, "mc1e udp://127.0.0.1:PORT".
"$FXSIM" --profile fx3u --tcp 0 --mc1e-udp 0 --trace >"$WORK/sim.out" 2>"$WORK/sim.trace" &
SIM=$!
tries=0
until [ "$(wc -l <"$WORK/sim.out")" -ge 3 ]; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ]; then
        echo "fxsim did not start:" >&2
        cat "$WORK/sim.trace" >&2
        exit 1
    fi
    sleep 0.05
done
TCP=tcp://$(sed -n 2p "$WORK/sim.out")
UDP=$(sed -n '3s/^mc1e //p' "$WORK/sim.out")

status=0
for run in "$TCP|family=fx3u timeout_ms=1000" "$UDP|protocol=mc1e family=fx3u timeout_ms=1000"; do
    port=${run%%|*}
    options=${run#*|}
    echo "--- $port ($options)"
    rc=0
    "$WINE" "$SMOKE" "$port" "$options" >"$WORK/raw" 2>>"$WINELOG" || rc=$?
    tr -d '\r' <"$WORK/raw" >"$WORK/result"
    cat "$WORK/result"
    # Wine may exit 0 for a program it could not start: the lines count too.
    if [ $rc -ne 0 ] || [ "$(grep -c ' ok$' "$WORK/result" || true)" -ne 5 ]; then
        status=1
    fi
done
if [ $status -ne 0 ]; then
    echo "--- fxsim trace"
    cat "$WORK/sim.trace"
    echo "--- Wine"
    tail -n 30 "$WINELOG"
fi
exit $status
