"""fxgate's Modbus TCP server against hostile clients: idle connections that
hold every place, requests at the loose edges of the protocol, and an accept
storm at a low descriptor limit. fxgate and fxsim run as programs.

Run by ctest with FXGATE and FXSIM set.
"""
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway_modbus_test import FXGATE, Sim, wait_for  # noqa: E402


def adu(tid, unit, pdu, length=None):
    """A Modbus TCP frame; `length` overrides the header's length field."""
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1 if length is None else length, unit) + pdu


def recv_adu(s):
    head = s.recv(7, socket.MSG_WAITALL)
    if len(head) < 7:
        return None
    n = struct.unpack(">H", head[4:6])[0]
    return head + s.recv(n - 1, socket.MSG_WAITALL)


class Gateway:
    """fxgate with one fxsim PLC, its Modbus port, and its log."""

    def __init__(self, workdir, modbus, nofile=None):
        self.sim = Sim(workdir, "plc", "fx3u", {"D0": 1234})
        config = os.path.join(workdir, "plant.toml")
        with open(config, "w") as f:
            f.write(f"""
[modbus]
listen = "127.0.0.1:0"
{modbus}

[[plc]]
name = "press"
port = "tcp://127.0.0.1:{self.sim.port}"
family = "fx3u"
poll_ms = 1000
  [plc.modbus]
  writable = ["D100-D109", "M0-M99"]
""")
        self.log = open(os.path.join(workdir, "fxgate.log"), "w+")

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([FXGATE, config], stdout=subprocess.DEVNULL,
                                     stderr=self.log, preexec_fn=limit)

        def port():
            m = re.search(r"modbus: listening on 127\.0\.0\.1:(\d+)", self.text())
            return int(m.group(1)) if m else None
        self.port = wait_for("fxgate's Modbus listener", port)

    def text(self):
        self.log.seek(0)
        return self.log.read()

    def cpu_seconds(self):
        """User and system time of fxgate so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.sim.kill()
        sys.stderr.write("--- fxgate's log\n" + self.text()[-4000:])
        self.log.close()


class HostileModbus(unittest.TestCase):
    def start(self, modbus="", nofile=None):
        d = tempfile.TemporaryDirectory(prefix="fxgate-hostile-")
        self.addCleanup(d.cleanup)
        gw = Gateway(d.name, modbus, nofile)
        self.addCleanup(gw.stop)
        return gw

    def connect(self, gw):
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=5)
        self.addCleanup(s.close)
        return s

    def read_d0(self, s, tid=1):
        s.sendall(adu(tid, 1, struct.pack(">BHH", 3, 0, 1)))
        return recv_adu(s)

    def test_idle_clients_yield_to_a_newcomer(self):
        gw = self.start("max_connections = 16\nidle_timeout_s = 600")
        idle = [self.connect(gw) for _ in range(32)]
        newcomer = self.connect(gw)
        self.assertEqual(self.read_d0(newcomer), adu(1, 1, bytes([3, 2, 0x04, 0xD2])))
        # Each newcomer took the place of the one idle longest: the first
        # seventeen are closed, the last fifteen are served.
        served = 0
        for s in idle[-15:]:
            try:
                served += self.read_d0(s) is not None
            except ConnectionResetError:
                pass
        self.assertEqual(served, 15)
        idle[0].settimeout(5)
        self.assertEqual(idle[0].recv(64), b"")
        self.assertEqual(self.read_d0(newcomer, 2)[:2], b"\x00\x02")
        warnings = [l for l in gw.text().splitlines() if "warning: modbus" in l]
        self.assertLessEqual(len(warnings), 2, "\n".join(warnings))

    def test_loose_edges_get_exceptions_and_keep_the_connection(self):
        gw = self.start()
        s = self.connect(gw)
        cases = [
            # (what, request frame, answer PDU)
            ("function 0x83", adu(1, 1, bytes([0x83, 0, 0, 0, 1])), bytes([0x83, 0x01])),
            ("function 0x80", adu(2, 1, bytes([0x80])), bytes([0x80, 0x01])),
            ("function 0xFF", adu(3, 1, bytes([0xFF, 1, 2])), bytes([0xFF, 0x01])),
            ("FC15, byte count short of the data",
             adu(4, 1, bytes([15, 0, 0, 0, 16, 1, 0xFF, 0xFF])), bytes([0x8F, 0x03])),
            ("FC15, byte count short of the quantity",
             adu(5, 1, bytes([15, 0, 0, 0, 16, 1, 0xFF])), bytes([0x8F, 0x03])),
            ("FC16, byte count short of the data",
             adu(6, 1, bytes([16, 0, 100, 0, 2, 2, 0, 1, 0, 2])), bytes([0x90, 0x03])),
        ]
        for what, frame, answer in cases:
            with self.subTest(what):
                tid = struct.unpack(">H", frame[:2])[0]
                s.sendall(frame)
                self.assertEqual(recv_adu(s), adu(tid, 1, answer))
                self.assertEqual(self.read_d0(s, 99), adu(99, 1, bytes([3, 2, 0x04, 0xD2])))
        # Nothing of the refused writes reached the PLC.
        s.sendall(adu(9, 1, struct.pack(">BHH", 3, 100, 2)))
        self.assertEqual(recv_adu(s), adu(9, 1, bytes([3, 4, 0, 0, 0, 0])))

    def test_accept_storm_at_a_low_descriptor_limit_does_not_spin(self):
        gw = self.start("max_connections = 1024\nidle_timeout_s = 600", nofile=128)
        held = []
        for _ in range(150):  # past fxgate's descriptors and its reserve
            try:
                held.append(socket.create_connection(("127.0.0.1", gw.port), timeout=2))
            except OSError:
                break
        for s in held:
            self.addCleanup(s.close)

        def short():
            return [l for l in gw.text().splitlines() if "warning" in l and (
                "descriptors are short" in l or "Too many open files" in l)]
        wait_for("descriptors to run short", short)
        before = gw.cpu_seconds()
        time.sleep(1.0)
        used = gw.cpu_seconds() - before
        sys.stderr.write(f"fxgate used {used:.2f} s of CPU in one second\n")
        self.assertLess(used, 0.15, f"fxgate used {used:.2f} s of CPU in one second")
        self.assertEqual(len(short()), 1, "\n".join(short()))
        # Descriptors back: a newcomer is served.
        for s in held:
            s.close()

        def served():
            try:
                with socket.create_connection(("127.0.0.1", gw.port), timeout=5) as s:
                    return self.read_d0(s) == adu(1, 1, bytes([3, 2, 0x04, 0xD2]))
            except OSError:
                return False
        wait_for("a newcomer served", served)


if __name__ == "__main__":
    unittest.main(verbosity=2)
