"""fxgate's Modbus TCP server with real parts: fxsim PLCs over TCP, the fxgate
program, and pymodbus (an independent Modbus implementation) as the client.

Run by ctest with FXGATE and FXSIM set; needs Debian's /usr/bin/python3 with
python3-pymodbus.
"""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient

FXGATE = os.environ["FXGATE"]
FXSIM = os.environ["FXSIM"]


def words_of_float(x):
    """A float32 as the PLC keeps it: low word first."""
    lo, hi = struct.unpack("<HH", struct.pack("<f", x))
    return [lo, hi]


def wait_for(what, predicate, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = predicate()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Sim:
    """One fxsim over TCP, with a memory image in and out."""

    def __init__(self, workdir, name, profile, image, port=0):
        self.image = os.path.join(workdir, name + ".json")
        self.saved = os.path.join(workdir, name + "-saved.json")
        with open(self.image, "w") as f:
            json.dump(image, f)
        self.profile = profile
        self.start(port)

    def start(self, port):
        self.proc = subprocess.Popen(
            [FXSIM, "--profile", self.profile, "--tcp", str(port), "--image", self.image,
             "--save", self.saved],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.proc.stdout.readline()  # the pseudo-terminal
        self.port = int(self.proc.stdout.readline().strip().rsplit(":", 1)[1])

    def kill(self):
        """Stops fxsim if it still runs (cleanup after a failure)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def stop(self):
        """Stops fxsim (it saves its memory) and returns the saved image."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        with open(self.saved) as f:
            return json.load(f)


class GatewayModbus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Whatever was started stops, even when the set-up fails half way.
        cls.dir = tempfile.TemporaryDirectory(prefix="fxgate-modbus-")
        cls.addClassCleanup(cls.dir.cleanup)
        d = cls.dir.name
        cls.press = Sim(d, "press", "fx3u", {
            "D0": 1234, "D1": 65535, "D7000": words_of_float(3.5)[0],
            "D7001": words_of_float(3.5)[1], "D8010": 7, "M5": 1, "M8001": 1, "Y17": 1,
            "S10": 1, "X17": 1, "TS5": 1, "CS3": 1, "TN5": 300, "CN5": 7, "CN200": 70000})
        cls.addClassCleanup(lambda: cls.press.kill())
        cls.mixer = Sim(d, "mixer", "fx1s", {"D10": 42, "D20": 0x5678, "D21": 0x1234,
                                             "CN235": 0x00020003})
        cls.addClassCleanup(cls.mixer.kill)
        # Nothing listens on this port: the PLC never answers.
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        ghost_port = s.getsockname()[1]
        s.close()
        config = f"""
[modbus]
listen = "127.0.0.1:0"
max_connections = 6
idle_timeout_s = 2

[[plc]]
name = "press"
port = "tcp://127.0.0.1:{cls.press.port}"
family = "fx3u"
poll_ms = 100
timeout_ms = 300
unit_id = 1
  [plc.modbus]
  writable = ["D100-D109", "M0-M99", "Y0-Y7", "CN200-CN201"]

  [[plc.tag]]
  name = "counter"
  device = "D0"
  type = "uint16"

  [[plc.tag]]
  name = "pressure"
  device = "D7000"
  type = "float32"

  [[plc.tag]]
  name = "setpoint"
  device = "D200"
  type = "float32"
  writable = true
  min = 0
  max = 100

[[plc]]
name = "mixer"
port = "tcp://127.0.0.1:{cls.mixer.port}"
family = "fx1s"
poll_ms = 500
timeout_ms = 300
unit_id = 5
  [plc.modbus]
  word_order = "high_first"
  [[plc.modbus.map]]
  table = "holding_registers"
  address = 20000
  device = "CN235"
  count = 2

  [[plc.tag]]
  name = "total"
  device = "D20"
  type = "int32"

[[plc]]
name = "ghost"
port = "tcp://127.0.0.1:{ghost_port}"
family = "fx3u"
timeout_ms = 200
unit_id = 9
"""
        cls.config = os.path.join(d, "plant.toml")
        with open(cls.config, "w") as f:
            f.write(config)
        cls.log = open(os.path.join(d, "fxgate.log"), "w+")
        cls.gw = subprocess.Popen([FXGATE, cls.config], stdout=subprocess.DEVNULL,
                                  stderr=cls.log)
        cls.addClassCleanup(lambda: cls.gw.poll() is None and (cls.gw.kill(), cls.gw.wait()))

        def port():
            cls.log.seek(0)
            m = re.search(r"modbus: listening on 127\.0\.0\.1:(\d+)", cls.log.read())
            return int(m.group(1)) if m else None
        cls.port = wait_for("fxgate's Modbus listener", port)

    @classmethod
    def tearDownClass(cls):
        cls.gw.send_signal(signal.SIGTERM)
        status = cls.gw.wait(timeout=15)
        cls.press.stop()
        cls.mixer.stop()
        cls.log.seek(0)
        sys.stderr.write("--- fxgate's log\n" + cls.log.read())
        cls.log.close()
        # A clean stop (and, in sanitizer builds, no finding at exit).
        assert status == 0, f"fxgate exited with {status}"

    def client(self):
        c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=5)
        self.assertTrue(c.connect())
        self.addCleanup(c.close)
        return c

    def ok(self, r):
        self.assertFalse(r.isError(), str(r))
        return r

    def exception(self, r):
        self.assertTrue(r.isError(), str(r))
        return r.exception_code

    def test_reads_every_table_through_the_default_layout(self):
        c = self.client()
        self.assertEqual(self.ok(c.read_holding_registers(0, 2, slave=1)).registers, [1234, 65535])
        pressure = self.ok(c.read_holding_registers(7000, 2, slave=1)).registers
        self.assertEqual(pressure, words_of_float(3.5))
        self.assertEqual(self.ok(c.read_holding_registers(8010, 1, slave=1)).registers, [7])
        # A range no tag covers is read on demand: 125 registers, the frame limit.
        self.assertEqual(len(self.ok(c.read_holding_registers(5000, 125, slave=1)).registers), 125)
        self.assertEqual(self.ok(c.read_coils(0, 8, slave=1)).bits[5], True)
        self.assertEqual(self.ok(c.read_coils(8001, 1, slave=1)).bits[0], True)
        self.assertEqual(self.ok(c.read_coils(10015, 1, slave=1)).bits[0], True)  # Y17
        self.assertEqual(self.ok(c.read_coils(20010, 1, slave=1)).bits[0], True)  # S10
        self.assertEqual(self.ok(c.read_discrete_inputs(15, 1, slave=1)).bits[0], True)  # X17
        self.assertEqual(self.ok(c.read_discrete_inputs(10005, 1, slave=1)).bits[0], True)  # TS5
        self.assertEqual(self.ok(c.read_discrete_inputs(20003, 1, slave=1)).bits[0], True)  # CS3
        self.assertEqual(self.ok(c.read_input_registers(5, 1, slave=1)).registers, [300])  # TN5
        self.assertEqual(self.ok(c.read_input_registers(1005, 1, slave=1)).registers, [7])  # CN5
        self.assertEqual(self.ok(c.read_input_registers(1200, 2, slave=1)).registers,
                         [70000 & 0xFFFF, 70000 >> 16])  # CN200, low word first

    def test_high_word_first_and_configured_segments(self):
        c = self.client()
        self.assertEqual(self.ok(c.read_holding_registers(10, 1, slave=5)).registers, [42])
        # The int32 tag at D20 and the 32-bit counter CN235: high word first.
        self.assertEqual(self.ok(c.read_holding_registers(20, 2, slave=5)).registers,
                         [0x1234, 0x5678])
        self.assertEqual(self.ok(c.read_holding_registers(20000, 2, slave=5)).registers,
                         [0x0002, 0x0003])
        # FX1S has D0-D255: D256 is not mapped.
        self.assertEqual(self.exception(c.read_holding_registers(256, 1, slave=5)), 2)

    def test_writes_of_every_function_reach_the_plc(self):
        c = self.client()
        self.ok(c.write_register(100, 4660, slave=1))
        self.ok(c.write_registers(101, [1, 2, 65535], slave=1))
        self.ok(c.write_coil(3, True, slave=1))
        self.ok(c.write_coils(10000, [True, False, True], slave=1))  # Y0-Y2
        self.assertEqual(self.ok(c.read_holding_registers(100, 4, slave=1)).registers,
                         [4660, 1, 2, 65535])
        self.assertEqual(self.ok(c.read_coils(10000, 3, slave=1)).bits[:3], [True, False, True])
        self.assertEqual(self.ok(c.read_coils(3, 1, slave=1)).bits[0], True)

    def test_tags_are_written_whole_within_their_limits(self):
        c = self.client()
        self.ok(c.write_registers(200, words_of_float(42.5), slave=1))
        self.assertEqual(self.ok(c.read_holding_registers(200, 2, slave=1)).registers,
                         words_of_float(42.5))
        self.assertEqual(self.exception(c.write_registers(200, words_of_float(150), slave=1)), 3)
        self.assertEqual(self.exception(c.write_register(200, 0, slave=1)), 3)  # half a float
        self.assertEqual(self.ok(c.read_holding_registers(200, 2, slave=1)).registers,
                         words_of_float(42.5))

    def test_every_exception(self):
        c = self.client()
        cases = [
            ("unmapped address", c.read_holding_registers(9000, 1, slave=1), 2),
            ("read-only register", c.write_register(300, 1, slave=1), 2),
            ("read-only coil", c.write_coil(100, True, slave=1), 2),
            ("too many registers", c.read_holding_registers(0, 126, slave=1), 3),
            ("unknown unit", c.read_holding_registers(0, 1, slave=7), 0x0A),
            ("a PLC that does not answer", c.read_holding_registers(0, 1, slave=9), 0x0B),
        ]
        for what, reply, code in cases:
            with self.subTest(what):
                self.assertEqual(self.exception(reply), code)

    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.addCleanup(s.close)
        return s

    @staticmethod
    def adu(tid, unit, pdu):
        return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu

    def recv_adu(self, s):
        head = s.recv(7, socket.MSG_WAITALL)
        if len(head) < 7:
            return None
        n = struct.unpack(">H", head[4:6])[0]
        return head + s.recv(n - 1, socket.MSG_WAITALL)

    def test_unsupported_function_keeps_the_connection(self):
        s = self.raw()
        s.sendall(self.adu(7, 1, bytes([0x08, 0, 0, 0x12, 0x34])))  # diagnostics, echo
        self.assertEqual(self.recv_adu(s), self.adu(7, 1, bytes([0x88, 0x01])))
        s.sendall(self.adu(8, 1, struct.pack(">BHH", 3, 0, 1)))
        self.assertEqual(self.recv_adu(s), self.adu(8, 1, bytes([3, 2]) + struct.pack(">H", 1234)))

    def test_malformed_frame_closes_only_its_connection(self):
        other = self.client()
        s = self.raw()
        s.sendall(struct.pack(">HHHB", 1, 0x5555, 6, 1) + struct.pack(">BHH", 3, 0, 1))
        start = time.monotonic()
        self.assertEqual(s.recv(64), b"")  # closed at once, no answer
        self.assertLess(time.monotonic() - start, 0.5)
        self.assertEqual(self.ok(other.read_holding_registers(0, 1, slave=1)).registers, [1234])

    def test_idle_connections_are_closed(self):
        s = self.raw()
        start = time.monotonic()
        s.settimeout(8)
        self.assertEqual(s.recv(64), b"")
        self.assertLess(time.monotonic() - start, 6)

    def test_connection_limit(self):
        held = [self.raw() for _ in range(6)]
        for s in held:  # each is served
            s.sendall(self.adu(1, 1, struct.pack(">BHH", 3, 0, 1)))
            self.assertIsNotNone(self.recv_adu(s))
        # At the limit a newcomer is served, and the connection idle for
        # longest (the first) is closed for it.
        extra = self.raw()
        extra.sendall(self.adu(2, 1, struct.pack(">BHH", 3, 0, 1)))
        self.assertIsNotNone(self.recv_adu(extra))
        held[0].settimeout(5)
        self.assertEqual(held[0].recv(64), b"")
        # The others stay (the one served last, so that a slow run does not
        # meet the idle time-out instead).
        held[-1].sendall(self.adu(3, 1, struct.pack(">BHH", 3, 0, 1)))
        self.assertIsNotNone(self.recv_adu(held[-1]))
        for s in held + [extra]:
            s.close()

    def test_two_clients_at_once(self):
        errors = []

        def run(unit, address, expect):
            c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=5)
            c.connect()
            try:
                for _ in range(40):
                    r = c.read_holding_registers(address, 1, slave=unit)
                    if r.isError() or r.registers != expect:
                        errors.append(f"unit {unit}: {r}")
                        return
            finally:
                c.close()
        threads = [threading.Thread(target=run, args=(1, 1, [65535])),
                   threading.Thread(target=run, args=(5, 10, [42]))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(errors, [])

    def test_z_plc_killed_mid_session(self):
        c = self.client()
        self.ok(c.write_register(109, 777, slave=1))
        self.assertEqual(self.ok(c.read_holding_registers(109, 1, slave=1)).registers, [777])
        port = self.press.port
        saved = self.press.stop()
        self.assertEqual(saved.get("D109"), 777)  # the write reached the PLC
        self.assertEqual(saved.get("D100"), 4660)
        self.assertEqual(saved.get("Y0"), 1)
        self.assertEqual(saved.get("M3"), 1)
        # The PLC is gone: reads (even of polled tags, once their value is
        # older than the poll interval) and writes fail with 0B; the same
        # connection keeps serving the other PLC.
        time.sleep(0.3)
        self.assertEqual(self.exception(c.read_holding_registers(0, 1, slave=1)), 0x0B)
        self.assertEqual(self.exception(c.write_register(100, 1, slave=1)), 0x0B)
        self.assertEqual(self.ok(c.read_holding_registers(10, 1, slave=5)).registers, [42])
        # Back again: values resume.
        self.press.start(port)
        wait_for("press back", lambda: not c.read_holding_registers(0, 1, slave=1).isError(), 15)


if __name__ == "__main__":
    unittest.main(verbosity=2)
