"""fxsim for the Python module's tests: an FX3U on a pseudo-terminal and a
loopback TCP port, its trace collected, stopped after each test.

CTest sets FXSIM, FXCLIENT_LIBRARY (the built libfxclient.so) and PYTHONPATH
(the source of the module)."""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import tempfile

import pytest

FXSIM = os.environ["FXSIM"]


class Sim:
    """One fxsim (--profile fx3u --trace); `pty` and `tcp` are its ports as
    fxclient names them."""

    def __init__(self, *extra: str, tcp_port: int = 0) -> None:
        self._log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            [FXSIM, "--profile", "fx3u", "--trace", "--tcp", str(tcp_port), *extra],
            stdout=subprocess.PIPE,
            stderr=self._log,
            text=True,
        )
        self.pty = self.proc.stdout.readline().strip()
        self.tcp = "tcp://" + self.proc.stdout.readline().strip()
        assert self.pty.startswith("/dev/") and self.tcp.count(":") == 2, (self.pty, self.tcp)

    def trace(self) -> str:
        """Everything fxsim traced so far."""
        self._log.seek(0)
        return self._log.read()

    def requests(self, since: int = 0) -> list[str]:
        """The requests traced after character `since` of the trace."""
        return [line for line in self.trace()[since:].splitlines() if re.search(r" <- ", line)]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self._log.close()


@pytest.fixture
def sim():
    s = Sim()
    yield s
    s.stop()


@pytest.fixture
def start_sim():
    """Starts fxsims with extra options; stops them all at the end."""
    started: list[Sim] = []

    def start(*extra: str, tcp_port: int = 0) -> Sim:
        started.append(Sim(*extra, tcp_port=tcp_port))
        return started[-1]

    yield start
    for s in started:
        s.stop()


def free_tcp_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
