#!/bin/sh
# The gateway in one command: builds fxgate and fxsim if needed, starts a
# mosquitto broker on a free local port, two simulated PLCs (one on a
# pseudo-terminal, one over TCP) and fxgate with examples/plant-sim.toml,
# prints the live values as they arrive over MQTT, writes one value through
# MQTT, and stops everything on exit.
#
#   scripts/gateway-demo.sh            # about 8 seconds of values
#   DEMO_SECONDS=60 scripts/gateway-demo.sh
#   BUILD_DIR=build-gate scripts/gateway-demo.sh
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${DEMO_SECONDS:-8}

"$root/scripts/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j2 --target fxgate fxsim >/dev/null

tmp=$(mktemp -d /tmp/fxgate-demo.XXXXXX)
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
        i=$((i + 1)); [ $i -lt 100 ] || { echo "gateway-demo: nothing listens on port $1" >&2; exit 1; }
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

echo "gateway-demo: mosquitto on 127.0.0.1:$broker_port, fxsim press1 on $(head -n1 "$tmp/press1.out"), mixer on 127.0.0.1:$plc_port"
echo "gateway-demo: fxgate $tmp/plant.toml (log: stderr below), values from mosquitto_sub -t 'plant/#':"
"$build/gateway/fxgate" "$tmp/plant.toml" &
gate=$!
pids="$gate $pids"

echo "gateway-demo: the live page is on http://127.0.0.1:$http_port/ (token demo-token; DEMO_SECONDS=600 keeps it up)"
echo "gateway-demo: Modbus TCP on 127.0.0.1:$modbus_port (press1 unit 1, mixer unit 2)"

mosquitto_sub -p "$broker_port" -V mqttv5 -t 'plant/#' -v -W "$seconds" 2>/dev/null &
sub=$!
pids="$sub $pids"

sleep 3
echo "gateway-demo: writing 1200 to plant/press1/setpoint/set"
mosquitto_pub -p "$broker_port" -V mqttv5 -t plant/press1/setpoint/set -m 1200 \
    -D publish correlation-data demo-1 -D publish response-topic plant/demo/reply
wait "$sub" 2>/dev/null || true
echo "gateway-demo: the same over HTTP: a write, then some of the Prometheus metrics"
curl -s -X PUT -H 'Authorization: Bearer demo-token' -d '{"value": 800}' \
    "http://127.0.0.1:$http_port/api/plcs/press1/tags/setpoint" && echo
curl -s "http://127.0.0.1:$http_port/metrics" | grep -E '^fxgate_(plc_online|plc_transactions_total|mqtt_connected)' || true
echo "gateway-demo: and over Modbus TCP, with pymodbus as the client:"
/usr/bin/python3 - "$modbus_port" <<'PY' || true
import sys
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]))
c.connect()
print("  holding registers 0-3 (D0-D3):", c.read_holding_registers(0, 4, slave=1).registers)
print("  coils 101-107 (M101-M107):", c.read_coils(101, 7, slave=1).bits[:7])
print("  write 900 to holding register 100 (the setpoint tag):", c.write_register(100, 900, slave=1))
print("  holding register 100 (D100):", c.read_holding_registers(100, 1, slave=1).registers)
print("  holding register 9000 (unmapped):", c.read_holding_registers(9000, 1, slave=1))
c.close()
PY
echo "gateway-demo: stopping (fxgate publishes offline status)"
kill "$gate"
wait "$gate" 2>/dev/null || true
timeout 2 mosquitto_sub -p "$broker_port" -t 'plant/gateway/+/status' -t 'plant/press1/status' -v -W 1 2>/dev/null || true
