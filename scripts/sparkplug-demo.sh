#!/bin/sh
# fxgate as a Sparkplug B edge node in one command: builds fxgate and fxsim
# if needed, installs npm's sparkplug-payload (the outside decoder of the
# tests), starts a mosquitto broker on a free local port, two simulated PLCs
# over TCP and fxgate with examples/plant-sparkplug.toml, and prints every
# Sparkplug message decoded: NBIRTH, DBIRTH, DDATA, a DCMD write and the
# DDATA that answers it, a rebirth asked by NCMD, and DDEATH and NDEATH when
# fxgate stops.
#
#   scripts/sparkplug-demo.sh            # about 8 seconds
#   DEMO_SECONDS=60 scripts/sparkplug-demo.sh
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${DEMO_SECONDS:-8}

"$root/scripts/setup.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j2 --target fxgate fxsim >/dev/null

npmdir="$build/sparkplug-demo-npm"
mkdir -p "$npmdir"
cp "$root/tests/sparkplug/package.json" "$root/tests/sparkplug/package-lock.json" \
    "$root/tests/sparkplug/spb.js" "$npmdir/"
(cd "$npmdir" && { npm ci --offline --ignore-scripts --no-audit --no-fund >/dev/null 2>&1 ||
    npm ci --ignore-scripts --no-audit --no-fund >/dev/null; })

tmp=$(mktemp -d /tmp/sparkplug-demo.XXXXXX)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
    i=0
    while ! python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 100 ] || { echo "sparkplug-demo: nothing listens on port $1" >&2; exit 1; }
        sleep 0.05
    done
}
# Publishes a Sparkplug payload given as sparkplug-payload's JSON.
send() {
    printf '{"topic": "%s", "payload": %s}\n' "$1" "$2" | node "$npmdir/spb.js" --encode |
        python3 -c 'import sys; t, h = sys.stdin.read().split(); open(sys.argv[1], "wb").write(bytes.fromhex(h))' "$tmp/payload"
    mosquitto_pub -p "$broker_port" -t "$1" -f "$tmp/payload"
}

broker_port=$(free_port)
press_port=$(free_port)
mixer_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$tmp/mosquitto.conf"
/usr/sbin/mosquitto -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
pids="$pids $!"
wait_port "$broker_port"
"$build/sim/fxsim" --profile fx3u --scan --tcp "$press_port" >"$tmp/press1.out" &
pids="$pids $!"
"$build/sim/fxsim" --profile fx2n --scan --tcp "$mixer_port" >"$tmp/mixer.out" &
pids="$pids $!"
wait_port "$press_port"
wait_port "$mixer_port"

sed -e "s|^port = 1883|port = $broker_port|" -e "s|tcp://127.0.0.1:5020|tcp://127.0.0.1:$press_port|" \
    -e "s|tcp://127.0.0.1:5021|tcp://127.0.0.1:$mixer_port|" \
    "$root/examples/plant-sparkplug.toml" >"$tmp/plant.toml"

echo "sparkplug-demo: mosquitto on 127.0.0.1:$broker_port, fxsim press1 on $press_port, mixer on $mixer_port"
echo "sparkplug-demo: spBv1.0/# as npm's sparkplug-payload decodes it:"
mosquitto_sub -p "$broker_port" -t 'spBv1.0/#' -F '%t %x' 2>/dev/null | node "$npmdir/spb.js" &
sub=$!
pids="$sub $pids"
sleep 0.3
"$build/gateway/fxgate" "$tmp/plant.toml" --log-level warning &
gate=$!
pids="$gate $pids"

sleep 3
echo "sparkplug-demo: DCMD: setpoint = 1200 on press1"
send spBv1.0/plant/DCMD/fxgate-demo/press1 '{"metrics": [{"name": "setpoint", "type": "Int16", "value": 1200}]}'
sleep 1
echo "sparkplug-demo: NCMD: Node Control/Rebirth"
send spBv1.0/plant/NCMD/fxgate-demo '{"metrics": [{"name": "Node Control/Rebirth", "type": "Boolean", "value": true}]}'
sleep $((seconds > 4 ? seconds - 4 : 1))
echo "sparkplug-demo: stopping fxgate (DDEATH of each PLC, then NDEATH)"
kill "$gate"
wait "$gate" 2>/dev/null || true
sleep 0.5
