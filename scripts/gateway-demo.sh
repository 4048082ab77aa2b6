#!/bin/sh
# The gateway as a first try: installs only what fxgate needs (setup.sh
# --gateway), builds fxgate and fxsim, starts a mosquitto broker on a free
# local port, two simulated PLCs (one on a pseudo-terminal, one over TCP)
# and fxgate with examples/plant-sim.toml, then keeps everything running
# until Ctrl-C. The last lines of its start-up say where to look: the page's
# URL, the MQTT and Modbus ports, and a command to try for each.
#
#   scripts/gateway-demo.sh                  # until Ctrl-C
#   DEMO_SECONDS=10 scripts/gateway-demo.sh  # stop by itself (scripts, CI)
#   BUILD_DIR=build-gate scripts/gateway-demo.sh
#   DEMO_CHECK=1 scripts/gateway-demo.sh     # run each printed command once, exit 1 if one fails
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${DEMO_SECONDS:-0}

say() { echo "gateway-demo: $*"; }

# DEMO_BUILT=1: the programs are built already (the test suite runs it so).
if [ -z "${DEMO_BUILT:-}" ]; then
    "$root/scripts/setup.sh" --gateway
    if [ ! -f "$build/CMakeCache.txt" ]; then
        say "configuring $build (fxgate and fxsim only)"
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DZELFX_BUILD_TESTS=OFF -DZELFX_BUILD_BENCH=OFF >/dev/null
    fi
    say "building fxgate and fxsim (the first time takes a few minutes)"
    cmake --build "$build" -j2 --target fxgate fxsim >/dev/null
fi

tmp=$(mktemp -d /tmp/fxgate-demo.XXXXXX)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo; say "stopping"; exit 0' INT TERM

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
    i=0
    while ! python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 200 ] || { say "nothing listens on port $1 (logs: $tmp)" >&2; exit 1; }
        sleep 0.05
    done
}

broker_port=$(free_port)
plc_port=$(free_port)
http_port=$(free_port)
modbus_port=$(free_port)
cat >"$tmp/mosquitto.conf" <<CONF
listener $broker_port 127.0.0.1
allow_anonymous true
persistence false
CONF
/usr/sbin/mosquitto -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
pids="$pids $!"
wait_port "$broker_port"

"$build/sim/fxsim" --profile fx3u --scan --link "$tmp/press1" >"$tmp/press1.out" &
pids="$pids $!"
"$build/sim/fxsim" --profile fx2n --scan --tcp "$plc_port" >"$tmp/mixer.out" &
pids="$pids $!"
wait_port "$plc_port"
while [ ! -e "$tmp/press1" ]; do sleep 0.05; done

sed -e "s|^port = 1883|port = $broker_port|" -e "s|/tmp/fxgate-demo/press1|$tmp/press1|" \
    -e "s|tcp://127.0.0.1:5020|tcp://127.0.0.1:$plc_port|" -e "s|127.0.0.1:8080|127.0.0.1:$http_port|" \
    -e "s|127.0.0.1:1502|127.0.0.1:$modbus_port|" \
    "$root/examples/plant-sim.toml" >"$tmp/plant.toml"

"$build/gateway/fxgate" "$tmp/plant.toml" 2>"$tmp/fxgate.log" &
pids="$! $pids"
wait_port "$http_port"
wait_port "$modbus_port"

# The commands the banner shows; DEMO_CHECK runs these very texts.
cmd_mqtt="mosquitto_sub -p $broker_port -t 'plant/#' -v"
cmd_write="mosquitto_pub -p $broker_port -t plant/press1/setpoint/set -m 1200"
cmd_modbus="/usr/bin/python3 -c \"from pymodbus.client import ModbusTcpClient as C; c=C('127.0.0.1', port=$modbus_port); c.connect(); print(c.read_holding_registers(0, 4, slave=1).registers)\""
cmd_rest="curl -s http://127.0.0.1:$http_port/api/plcs/press1/tags"

cat <<TEXT

fxgate runs with two simulated PLCs (press1, mixer); its log is $tmp/fxgate.log.
Stop it with Ctrl-C.

  The page:   http://127.0.0.1:$http_port/   (token for writes: demo-token)
  MQTT:       127.0.0.1:$broker_port   $cmd_mqtt
              a write:   $cmd_write
  Modbus TCP: 127.0.0.1:$modbus_port   (press1 is unit 1, mixer unit 2)
              $cmd_modbus
  REST:       $cmd_rest
TEXT

if [ -n "${DEMO_CHECK:-}" ]; then
    # Each command as printed, with what shows that it worked.
    check() {
        out=$(sh -c "$2" 2>&1) || { say "FAILED: $2: $out" >&2; exit 1; }
        printf '%s\n' "$out" | grep -q -- "$3" || { say "FAILED: $2 printed: $out" >&2; exit 1; }
        say "ok: $1"
    }
    check "MQTT values" "$cmd_mqtt -C 1 -W 10" '^plant/'
    check "MQTT write" "$cmd_write" ''
    check "Modbus read" "$cmd_modbus" '^\[[0-9, ]*\]$'
    check "REST tags" "$cmd_rest" '"setpoint"'
    i=0
    until sh -c "$cmd_rest" | grep -q '"value": *1200'; do
        i=$((i + 1)); [ $i -lt 100 ] || { say "FAILED: the write of 1200 did not arrive" >&2; exit 1; }
        sleep 0.1
    done
    say "ok: the written 1200 reads back"
    exit 0
fi

if [ "$seconds" -gt 0 ]; then
    sleep "$seconds"
else
    while :; do
        sleep 3600 &
        wait $! || true
    done
fi
