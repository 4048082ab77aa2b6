"""fxgate's web server under hostile clients, with real processes: fxgate
runs under `prlimit --nofile=256` with an fxsim PLC over TCP, and the
clients are plain sockets. Slow senders at twice the connection limit,
oversized headers and chunked bodies, hundreds of idle sockets while the
PLC restarts, and the malformed requests that must be refused plainly."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

FXGATE = os.environ["FXGATE"]
FXSIM = os.environ["FXSIM"]
TOKEN = "hostile-test-token"
MAX_CONNECTIONS = 32
MIB = 1 << 20


def wait_for(what, predicate, seconds=15.0):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class Sim:
    """fxsim over TCP on a port that stays the same across restarts."""

    def __init__(self, workdir):
        self.image = os.path.join(workdir, "mixer.json")
        with open(self.image, "w") as f:
            json.dump({"D0": 7, "D10": 215}, f)
        self.proc = None
        self.port = 0
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [FXSIM, "--profile", "fx2n", "--tcp", str(self.port), "--image", self.image],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.proc.stdout.readline()  # the pseudo-terminal
        self.port = int(self.proc.stdout.readline().strip().rsplit(":", 1)[1])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.proc:
            self.proc.stdout.close()


class SlowCrowd:
    """Clients that open connections and send one header byte now and then,
    never finishing a request; a connection that is closed is opened again."""

    def __init__(self, port, count, request=b"GET /api/plcs HTTP/1.1\r\nHost: localhost\r\nX-Slow: "):
        self.port = port
        self.request = request
        self.stopping = threading.Event()
        self.socks = []
        self.reopened = 0
        for _ in range(count):
            self.socks.append(self.open())
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.setblocking(False)
        try:
            s.send(self.request)
        except OSError:
            pass
        return s

    def run(self):
        while not self.stopping.wait(0.3):
            for i, s in enumerate(self.socks):
                try:
                    s.send(b"a")
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    self.reopened += 1
                    try:
                        self.socks[i] = self.open()
                    except OSError:
                        pass

    def close(self):
        self.stopping.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def exchange(port, raw, seconds=5.0):
    """Sends raw bytes and returns what comes back until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        s.sendall(raw)
        out = b""
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                out += data
        except (socket.timeout, ConnectionResetError):
            pass
        return out


def flood(port, head, chunk, total):
    """Sends `head`, then `chunk` again and again up to `total` bytes while
    another thread reads the answer. Returns (answer, bytes sent, seconds)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    answer = bytearray()

    def read():
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    return
                answer.extend(data)
        except OSError:
            return

    reader = threading.Thread(target=read)
    reader.start()
    sent = 0
    t0 = time.monotonic()
    try:
        s.sendall(head)
        while sent < total:
            sent += s.send(chunk)
    except OSError:
        pass  # the server closed: refused early
    seconds = time.monotonic() - t0
    reader.join(timeout=10)
    s.close()
    return bytes(answer), sent, seconds


class GatewayCase(unittest.TestCase):
    """fxgate under `prlimit --nofile=256` with one fxsim PLC over TCP."""
    MAX_CONNECTIONS = MAX_CONNECTIONS

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="fxgate-hostile-")
        cls.addClassCleanup(cls.dir.cleanup)
        cls.sim = Sim(cls.dir.name)
        cls.addClassCleanup(cls.sim.stop)
        config = f"""
[http]
listen = "127.0.0.1:0"
token = "{TOKEN}"
max_connections = {cls.MAX_CONNECTIONS}
request_timeout_ms = 3000

[[plc]]
name = "mixer"
port = "tcp://127.0.0.1:{cls.sim.port}"
family = "fx2n"
poll_ms = 100
timeout_ms = 300
  [[plc.tag]]
  name = "counter"
  device = "D0"
  type = "uint16"
  [[plc.tag]]
  name = "setpoint"
  device = "D10"
  type = "int16"
  writable = true
"""
        path = os.path.join(cls.dir.name, "plant.toml")
        with open(path, "w") as f:
            f.write(config)
        cls.log = open(os.path.join(cls.dir.name, "fxgate.log"), "w+")
        cls.gw = subprocess.Popen(["prlimit", "--nofile=256:256", FXGATE, path],
                                  stdout=subprocess.DEVNULL, stderr=cls.log)
        cls.addClassCleanup(lambda: cls.gw.poll() is None and (cls.gw.kill(), cls.gw.wait()))

        def port():
            cls.log.seek(0)
            m = re.search(r"serving the plant page on http://127\.0\.0\.1:(\d+)/", cls.log.read())
            return int(m.group(1)) if m else None
        cls.port = wait_for("fxgate's web server", port)
        wait_for("the PLC online", lambda: cls.plc().get("online"))

    @classmethod
    def tearDownClass(cls):
        cls.gw.send_signal(signal.SIGTERM)
        status = cls.gw.wait(timeout=15)
        cls.log.seek(0)
        log = cls.log.read()
        cls.log.close()
        if status != 0:
            raise AssertionError(f"fxgate ended with {status}:\n{log}")

    @classmethod
    def get(cls, path, timeout=5.0):
        c = http.client.HTTPConnection("127.0.0.1", cls.port, timeout=timeout)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    @classmethod
    def plc(cls):
        try:
            status, body = cls.get("/api/plcs/mixer")
        except OSError:
            return {}
        return json.loads(body) if status == 200 else {}

    def metric(self, name):
        status, body = self.get("/metrics")
        self.assertEqual(status, 200)
        m = re.search(rb"^" + name.encode() + rb" (\S+)$", body, re.M)
        self.assertTrue(m, name)
        return float(m.group(1))

    def gateway_log(self):
        self.log.seek(0)
        return self.log.read()

    def assert_served_quickly(self, rounds=3, limit=1.0):
        for i in range(rounds):
            t0 = time.monotonic()
            status, body = self.get("/api/plcs", timeout=limit + 2)
            elapsed = time.monotonic() - t0
            print(f"served in {elapsed * 1000:.0f} ms", file=sys.stderr)
            self.assertEqual(status, 200, body)
            self.assertLess(elapsed, limit, f"round {i}: answered after {elapsed:.2f} s")



class HostileHttp(GatewayCase):
    def test_slow_senders_at_twice_the_limit_do_not_lock_out_a_normal_client(self):
        crowd = SlowCrowd(self.port, 2 * MAX_CONNECTIONS)
        try:
            time.sleep(1.0)
            self.assert_served_quickly()
            # The crowd gave way (evicted, or cut off at the request deadline).
            wait_for("slow senders closed by the server", lambda: crowd.reopened > 0, 10)
            self.assert_served_quickly()
            # Room was made by closing waiting connections, and it shows.
            self.assertGreater(self.metric("fxgate_http_connections_evicted_total"), 0)
            self.assertLessEqual(self.metric("fxgate_http_connections"), MAX_CONNECTIONS)
        finally:
            crowd.close()

    def test_a_trickling_request_is_cut_off_at_the_whole_request_deadline(self):
        # One byte every 0.2 s: every read is quick, the request never ends.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"PUT /api/plcs/mixer/tags/setpoint HTTP/1.1\r\nHost: localhost\r\n")
            t0 = time.monotonic()
            try:
                while time.monotonic() - t0 < 10:
                    s.sendall(b"X")
                    time.sleep(0.2)
            except OSError:
                pass
            elapsed = time.monotonic() - t0
        print(f"trickling request cut off after {elapsed:.1f} s", file=sys.stderr)
        self.assertLess(elapsed, 8, "request_timeout_ms is 3000")
        self.assertGreater(self.metric("fxgate_http_request_timeouts_total"), 0)

    def test_oversized_header_and_chunked_body_are_refused_early(self):
        cases = [
            ("100 MiB of header lines", 431,
             b"GET /api/plcs HTTP/1.1\r\nHost: localhost\r\n",
             b"X-Fill: " + b"a" * 8180 + b"\r\n"),
            ("100 MiB chunked body with a wrong token", 413,
             b"PUT /api/plcs/mixer/tags/setpoint HTTP/1.1\r\nHost: localhost\r\n"
             b"Authorization: Bearer wrong\r\nContent-Type: application/json\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n",
             b"10000\r\n" + b"9" * 0x10000 + b"\r\n"),
        ]
        for what, status, head, chunk in cases:
            with self.subTest(what):
                before = rss_bytes(self.gw.pid)
                answer, sent, seconds = flood(self.port, head, chunk, 100 * MIB)
                grown = rss_bytes(self.gw.pid) - before
                print(f"{what}: refused after {sent / MIB:.2f} MiB sent in {seconds:.2f} s, "
                      f"resident memory {grown / MIB:+.2f} MiB", file=sys.stderr)
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d" % status), answer[:200])
                self.assertIn(b'"error":"too large"', answer)
                self.assertLess(sent, 16 * MIB, "the server read on instead of refusing")
                self.assertLess(grown, 16 * MIB)
        self.assert_served_quickly()

    def test_loose_edges_are_refused_with_a_plain_reason(self):
        put_ok = (b"PUT /api/plcs/mixer/tags/setpoint HTTP/1.1\r\nHost: %s\r\n"
                  b"Authorization: Bearer " + TOKEN.encode() + b"\r\n"
                  b"Content-Length: 14\r\n\r\n{\"value\": 999}")
        cases = [
            ("invalid UTF-8 in the path", b"GET /api/plcs/%FF%FE HTTP/1.1\r\nHost: localhost\r\n\r\n",
             400, b"UTF-8"),
            ("raw invalid UTF-8", b"GET /api/plcs/\xc3\x28 HTTP/1.1\r\nHost: localhost\r\n\r\n",
             400, b""),
            ("bad percent-encoding", b"GET /api/plcs/%zz HTTP/1.1\r\nHost: localhost\r\n\r\n",
             400, b"percent"),
            ("encoded NUL", b"GET /api/plcs/a%00b HTTP/1.1\r\nHost: localhost\r\n\r\n", 400,
             b"control"),
            ("two Content-Lengths",
             b"PUT /api/plcs/mixer/tags/setpoint HTTP/1.1\r\nHost: localhost\r\n"
             b"Content-Length: 14\r\nContent-Length: 15\r\n\r\n{\"value\": 999}", 400, b""),
            ("Content-Length with chunked",
             b"PUT /api/plcs/mixer/tags/setpoint HTTP/1.1\r\nHost: localhost\r\n"
             b"Content-Length: 14\r\nTransfer-Encoding: chunked\r\n\r\n{\"value\": 999}", 400,
             b""),
            ("header line without a colon",
             b"GET /api/plcs HTTP/1.1\r\nHost: localhost\r\nNoColonHere\r\n\r\n", 400, b""),
            ("NUL after the token",
             b"PUT /api/plcs/mixer/tags/setpoint HTTP/1.1\r\nHost: localhost\r\n"
             b"Authorization: Bearer " + TOKEN.encode() + b"\x00x\r\n"
             b"Content-Length: 14\r\n\r\n{\"value\": 999}", 400, b""),
            ("Host 127.evil.com", b"GET /api/plcs HTTP/1.1\r\nHost: 127.evil.com\r\n\r\n", 403,
             b"loopback"),
            ("Host 127.0.0.1.evil.com",
             b"GET /api/plcs HTTP/1.1\r\nHost: 127.0.0.1.evil.com\r\n\r\n", 403, b""),
            ("Host localhost.evil.com",
             b"GET /api/plcs HTTP/1.1\r\nHost: localhost.evil.com:80\r\n\r\n", 403, b""),
            ("a write through 127.0.0.1.nip.io", put_ok % b"127.0.0.1.nip.io:38080", 403, b""),
            ("no Host in HTTP/1.1", b"GET /api/plcs HTTP/1.1\r\n\r\n", 400, b"Host"),
            ("Host [::1]", b"GET /api/plcs HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, b""),
            ("Host LOCALHOST", b"GET /api/plcs HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n", 200, b""),
            ("POST", b"POST /api/plcs HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
             405, b"Allow: GET\r\n"),
            ("DELETE a tag",
             b"DELETE /api/plcs/mixer/tags/setpoint HTTP/1.1\r\nHost: localhost\r\n\r\n", 405,
             b"Allow: GET, PUT\r\n"),
            ("unknown path", b"GET /nothing/here HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, b""),
        ]
        for what, raw, status, text in cases:
            with self.subTest(what):
                answer = exchange(self.port, raw.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1))
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d" % status), answer[:300])
                self.assertIn(text, answer)
                if status >= 400:
                    body = answer.split(b"\r\n\r\n", 1)[1]
                    self.assertTrue(json.loads(body)["reason"], answer)
        # Nothing reached the PLC, and nothing was logged as an error.
        tags = {t["name"]: t for t in self.plc()["tags"]}
        self.assertEqual(tags["setpoint"]["value"], 215)
        self.assertNotIn(" error: ", self.gateway_log())


class DescriptorBudget(GatewayCase):
    """A connection limit far above the descriptors: only the descriptor
    reserve keeps the PLC link and the server alive."""
    MAX_CONNECTIONS = 1000

    def test_descriptor_limit_with_300_idle_clients_while_the_plc_restarts(self):
        crowd = SlowCrowd(self.port, 300, request=b"")
        try:
            self.sim.stop()
            wait_for("the PLC offline", lambda: self.plc().get("online") is False, 20)
            self.sim.start()
            plc = wait_for("the PLC back online", lambda: self.plc().get("online") and self.plc(),
                           30)
            tags = {t["name"]: t for t in plc["tags"]}
            self.assertEqual(tags["setpoint"]["quality"], "good", plc)
            self.assert_served_quickly()
            # The clients got what the reserve left them, no more.
            self.assertLess(self.metric("fxgate_http_connections"), 256 - 64)
            self.assertGreater(self.metric("fxgate_http_connections_evicted_total") +
                               self.metric("fxgate_http_connections_refused_total"), 0)
        finally:
            crowd.close()
        # Accept failures (out of descriptors) back off: one warning per burst.
        self.assertLess(self.gateway_log().count("http: cannot accept"), 20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
