"""The Python module fxclient over libfxclient against fxsim (FX3U) on a
pseudo-terminal and over TCP."""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import sys
import time
import traceback

import pytest

import fxclient
from conftest import FXSIM, free_tcp_port


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


@pytest.fixture(params=["pty", "tcp"])
def plc(request, sim):
    with fxclient.connect(getattr(sim, request.param), family="fx3u") as c:
        yield c


# device, type, value written, value read back (None: the same)
ROUND_TRIPS = [
    ("D100", None, -1234, None),
    ("D101", "uint16", 65535, None),
    ("D102", "int32", -100000, None),
    ("D104", "uint32", 4_000_000_000, None),
    ("D7000", "float32", 1.25, None),
    ("D106", "float32", 1.1, f32(1.1)),
    ("D108", "raw", 0xBEEF, None),
    ("D110", "string:4", 'A"B\\C', None),
    ("D120", "int16[3]", [1, -2, 3], None),
    ("D124", "float32[2]", [0.5, -2.0], None),
    ("M10", None, True, None),
    ("M11", "bool", False, None),
    ("Y7", None, True, None),
    ("S5", None, True, None),
    ("M20", "bool[4]", [True, False, True, True], None),
    ("D20.3", None, True, None),
    ("TN5", None, 321, None),
    ("CN200", None, -70000, None),
]


@pytest.mark.parametrize("device,type,value,back", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_typed_round_trip(plc, device, type, value, back):
    plc.write(device, value, type=type)
    got = plc.read(device, type=type)
    expected = value if back is None else back
    assert got == expected
    # The Python type follows the library's type, element by element.
    for g, e in zip(got, expected) if isinstance(got, list) else [(got, expected)]:
        assert g.__class__ is e.__class__, (got, expected)
    # The same through a read plan.
    tag = device if type is None else f"{device}:{type}"
    assert plc.read_many([tag]) == {tag: expected}


def test_count_reads_an_array_and_bits_are_forced(sim):
    with fxclient.connect(sim.tcp, family="fx3u") as plc:
        plc.write("D0", [5, 6, 7, 8], type="int16")
        assert plc.read("D0", type="int16", count=4) == [5, 6, 7, 8]
        assert plc.read("D0", count=1, type="uint16") == [5]
        plc.write("M100", True)
        plc.write("M100", False)
        assert plc.read("M98", count=4) == [False] * 4
        with pytest.raises(fxclient.BadType, match="count= needs a type"):
            plc.read("D0", count=2)
    trace = sim.trace()
    assert "force on M100 (E7 4064)" in trace and "force off M100 (E8 4064)" in trace
    word_writes = [line for line in trace.splitlines() if "(E10 " in line]
    assert len(word_writes) == 1, "a bit went out as a word write"


def test_read_many_reads_through_the_planner(sim):
    tags = ["D0", "D1", "D2", "D3:int32", "D7000:float32", "M8000", "M10", "D200:string:2"]
    with fxclient.connect(sim.tcp, family="fx3u") as plc:
        plc.write("D0", [10, 11, 12], type="int16")
        plc.write("D3", 123456, type="int32")
        plc.write("D7000", -3.5, type="float32")
        plc.write("M10", True)
        plc.write("D200", "OK", type="string:2")
        plan = plc.plan(tags)
        # D0-D4 and D200 are one frame apart at most 8 bytes: the planner's
        # business; here only: fewer frames than tags, and the plan's count
        # is what goes out.
        assert 1 <= plan.transactions < len(tags)
        assert plan.line_bytes > 0 and plan.line_time > 0
        expected = {
            "D0": 10, "D1": 11, "D2": 12, "D3:int32": 123456, "D7000:float32": -3.5,
            "M8000": False, "M10": True, "D200:string:2": "OK",
        }
        for _ in range(2):  # the second run reuses the plan read_many made
            since = len(sim.trace())
            assert plc.read_many(tags) == expected
            reads = [r for r in sim.requests(since) if " read " in r]
            assert len(reads) == plan.transactions, reads
        assert plan.read() == expected


def test_read_many_keeps_each_tags_error(sim):
    with fxclient.connect(sim.tcp, family="fx3u") as plc:
        got = plc.read_many(["D0", "D9000", "Q1", "D1:float32"], errors="return")
        assert got["D0"] == 0 and got["D1:float32"] == 0.0
        assert isinstance(got["D9000"], fxclient.OutOfRange)
        assert "D9000: outside FX3U's D0-D7999" in str(got["D9000"])
        assert isinstance(got["Q1"], fxclient.BadName)
        with pytest.raises(fxclient.OutOfRange, match="D9000"):
            plc.read_many(["D0", "D9000"])


# device, value, type, the exception
REFUSED_WRITES = [
    ("X0", True, None, fxclient.ReadOnly),
    ("D9000", 1, None, fxclient.OutOfRange),
    ("Q5", 1, None, fxclient.BadName),
    ("D0", 70000, None, fxclient.BadValue),
    ("D0", 1.5, None, fxclient.BadValue),
    ("D0", "abc", None, fxclient.BadValue),
    ("D0", 1, "int7", fxclient.BadType),
    ("D200", "TOO LONG", "string:2", fxclient.BadValue),
    ("D0", [1, 2, 70000], "int16", fxclient.BadValue),
    ("D7998", [1.0, 2.0], "float32", fxclient.OutOfRange),
    ("D0", [1, 2], None, fxclient.BadType),
]


@pytest.mark.parametrize("device,value,type,error", REFUSED_WRITES)
def test_a_refused_write_sends_nothing(sim, device, value, type, error):
    with fxclient.connect(sim.tcp, family="fx3u") as plc:
        plc.read("D0")  # the line is open
        since = len(sim.trace())
        attempts = plc.counters()["attempts"]
        with pytest.raises(error) as e:
            plc.write(device, value, type=type)
        assert str(e.value) and e.value.code == error.code
        assert plc.counters()["attempts"] == attempts
        plc.read("D0")  # a request after it, so that the trace is complete
        assert len(sim.requests(since)) == 1, sim.requests(since)


@pytest.mark.parametrize("transport", ["pty", "tcp"])
def test_a_time_out_raises_timeout_within_its_bound(start_sim, transport):
    s = start_sim("--fault-rate", "1", "--fault-kinds", "silent")
    with fxclient.connect(getattr(s, transport), family="fx3u", timeout=0.2, attempts=2) as plc:
        start = time.monotonic()
        with pytest.raises(fxclient.Timeout) as e:
            plc.read("D100")
        elapsed = time.monotonic() - start
    assert isinstance(e.value, TimeoutError) and e.value.status == "time-out"
    assert "no reply within 200 ms" in str(e.value)
    # two attempts of 0.2 s; a generous bound for a loaded machine
    assert 0.35 <= elapsed < 2.0, elapsed


def test_a_dropped_tcp_link_is_reconnected_on_the_next_call(start_sim):
    port = free_tcp_port()
    first = start_sim(tcp_port=port)
    with fxclient.connect(first.tcp, family="fx3u", timeout=0.3) as plc:
        plc.write("D0", 42)
        first.stop()
        with pytest.raises(fxclient.TransportDown) as e:
            plc.read("D0")
        assert isinstance(e.value, ConnectionError) and first.tcp in str(e.value)
        start_sim(tcp_port=port)
        assert plc.read("D0") == 0  # a new fxsim: a fresh memory
        plc.write("D0", 7)
        assert plc.read("D0") == 7
        assert plc.counters()["reconnects"] == 1


def test_connect_options_and_the_clients_life(sim):
    with pytest.raises(fxclient.BadValue, match="fx9"):
        fxclient.connect(sim.tcp, family="fx9")
    with pytest.raises(fxclient.BadValue, match="unknown option 'colour'"):
        fxclient.connect(sim.tcp, colour="red")
    with pytest.raises(fxclient.BadArgument, match="timeout"):
        fxclient.connect(sim.tcp, timeout=-1)
    # family="auto" reads the model code; the line opens on the first request
    with fxclient.connect(sim.pty, timeout=0.5, attempts=1, enq=True) as plc:
        assert plc.counters()["attempts"] == 0
        assert plc.family == "FX3U"
        plc.ping()
    with pytest.raises(fxclient.BadArgument, match="closed"):
        plc.read("D0")
    plc.close()  # a second close does nothing


def test_other_protocols_are_named_in_connect(start_sim):
    # MC protocol 1E over UDP in ASCII codes: fxsim prints its 1E port after the others.
    s = start_sim("--mc1e-udp", "0", "--mc1e-ascii")
    udp = s.proc.stdout.readline().split()[1]  # "mc1e udp://127.0.0.1:PORT"
    with fxclient.connect(udp, protocol="mc1e", code="ascii", timeout=0.5) as plc:
        plc.write("R2000", 1234)
        assert plc.read("R2000") == 1234
        assert plc.family == "FX3U"  # the 1E model read
    for options, error in [
        ({"protocol": "modbus"}, "protocol 'modbus'"),
        ({"protocol": "computer-link", "station": 16}, "station is out of range"),
        ({"protocol": "mc1e", "code": "hex"}, "code 'hex'"),
    ]:
        with pytest.raises(fxclient.BadValue, match=error):
            fxclient.connect(s.tcp, **options)


def test_an_fx5_over_slmp(tmp_path):
    # fxsim's FX5U over SLMP, 4E frames over UDP, behind its remote password.
    (tmp_path / "password").write_text("secret\n")
    proc = subprocess.Popen(
        [FXSIM, "--profile", "fx5u", "--slmp-udp", "0", "--slmp-password", "secret"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        udp = proc.stdout.readline().split()[1]  # "slmp udp://127.0.0.1:PORT"
        with fxclient.connect(
            udp, protocol="slmp", frame="4e", password_file=str(tmp_path / "password")
        ) as plc:
            plc.write("W1F", 0x1234, type="uint16")
            plc.write("LCN2", -70000)
            plc.write("B10", True)
            assert plc.read_many(["W1F:uint16", "LCN2", "B10"]) == {
                "W1F:uint16": 0x1234,
                "LCN2": -70000,
                "B10": True,
            }
            assert plc.family == "FX5U"
        # Over UDP nothing locks the PLC but the client's lock when it closes.
        with fxclient.connect(udp, protocol="slmp", family="fx5u", timeout=0.5) as plc:
            with pytest.raises(fxclient.Refused, match="C201"):
                plc.read("D0")
        (tmp_path / "wrong").write_text("guess\n")
        with fxclient.connect(
            udp, protocol="slmp", family="fx5u", password_file=str(tmp_path / "wrong")
        ) as plc:
            with pytest.raises(fxclient.Refused, match="C200"):
                plc.read("D0")
        with pytest.raises(fxclient.BadValue, match="slmp reaches FX5"):
            fxclient.connect(udp, protocol="slmp", family="fx3u")
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        proc.stdout.close()


# What each link's usual fault raises, and the advice that comes with it:
# fxsim's extra options, how to reach it, connect()'s options, the
# exception, words of the hint ("" for none).
HINTED_ERRORS = [
    (("--fault-rate", "1", "--fault-kinds", "silent"), "pty", {}, fxclient.Timeout, "9600 7E1"),
    (
        ("--fault-rate", "1", "--fault-kinds", "silent"),
        "tcp",
        {},
        fxclient.Timeout,
        "device server passes the line through",
    ),
    (
        ("--protocol", "computer-link", "--stations", "0"),
        "pty",
        {"protocol": "computer-link", "station": 3},
        fxclient.Timeout,
        "station number",
    ),
    (
        ("--mc1e-udp", "0"),
        "mc1e",
        {"protocol": "mc1e", "code": "ascii", "timeout": 0.5},
        fxclient.InvalidReply,
        "leave out --ascii",
    ),
    ((), "closed", {}, fxclient.TransportDown, "device server's address and port"),
    ((), "tcp", {}, fxclient.OutOfRange, ""),
]


@pytest.mark.parametrize("extra,reach,options,error,hint", HINTED_ERRORS)
def test_errors_carry_the_hint_of_their_usual_cause(start_sim, extra, reach, options, error, hint):
    s = start_sim(*extra)
    port = {
        "pty": s.pty,
        "tcp": s.tcp,
        "mc1e": lambda: s.proc.stdout.readline().split()[1],
        "closed": lambda: f"tcp://127.0.0.1:{free_tcp_port()}",
    }[reach]
    port = port() if callable(port) else port
    options = {"family": "fx3u", "timeout": 0.2, "attempts": 1, **options}
    with fxclient.connect(port, **options) as plc:
        with pytest.raises(error) as e:
            plc.read("D9000" if error is fxclient.OutOfRange else "D0")
        many = plc.read_many(["D1", "D2"], errors="return")
    assert hint in e.value.hint and bool(e.value.hint) == bool(hint), e.value.hint
    assert str(e.value) and "hint" not in str(e.value)  # the message stays the library's
    # A traceback shows the hint under the message (notes: Python 3.11).
    shown = "".join(traceback.format_exception(e.value))
    assert ("hint: " + e.value.hint in shown) == bool(hint) or sys.version_info < (3, 11), shown
    if error is not fxclient.OutOfRange:  # read_many's errors carry the same hint
        assert [many[t].hint for t in ("D1", "D2")] == [e.value.hint] * 2, many


def test_error_classes_follow_the_status_numbers():
    # Every class's number is one the library names (12, outcome unknown,
    # may be newer than the library).
    lib = fxclient._native.library()
    for code, cls in fxclient._errors._BY_CODE.items():
        assert issubclass(cls, fxclient.Error)
        name = lib.fxc_status_name(code).decode()
        assert name != "unknown status" or code == fxclient.OutcomeUnknown.code, (code, cls)
    assert lib.fxc_status_name(fxclient.Timeout.code) == b"time-out"
    assert lib.fxc_status_name(fxclient.Refused.code) == b"NAK"
    # a number this module does not know still raises an Error with it
    e = fxclient._errors.error_for(57, "something new", "new status")
    assert type(e) is fxclient.Error and e.code == 57 and str(e) == "something new"


def test_version_and_where_the_library_comes_from(tmp_path):
    assert fxclient.__version__ == fxclient.library_version() == os.environ["ZELFX_VERSION"]
    # Beside the package, when FXCLIENT_LIBRARY names none.
    shutil.copytree(os.path.dirname(fxclient.__file__), tmp_path / "fxclient")
    shutil.copy(os.environ["FXCLIENT_LIBRARY"], tmp_path / "fxclient" / "libfxclient.so.1")
    env = {k: v for k, v in os.environ.items() if k not in ("FXCLIENT_LIBRARY", "PYTHONPATH")}
    code = "import fxclient; print(fxclient._native.library()._name, fxclient.library_version())"
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True,
                         capture_output=True, text=True).stdout
    assert out.split() == [str(tmp_path / "fxclient" / "libfxclient.so.1"), fxclient.__version__]
    # A library named that does not load: the error says where it looked.
    env["FXCLIENT_LIBRARY"] = str(tmp_path / "nowhere.so")
    r = subprocess.run([sys.executable, "-c", "import fxclient; fxclient.library_version()"],
                       cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode != 0 and "nowhere.so" in r.stderr and "FXCLIENT_LIBRARY" in r.stderr


def test_pip_installs_the_module_offline_into_a_venv(tmp_path):
    source = tmp_path / "python"
    shutil.copytree(os.environ["ZELFX_PYTHON_SOURCE"], source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages",
                    str(tmp_path / "venv")], check=True)
    python = str(tmp_path / "venv" / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_FIND_LINKS")}
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation",
                    str(source)], check=True, env=env, cwd=tmp_path)
    code = ("import fxclient, importlib.metadata as m; "
            "print(fxclient.__file__, m.version('fxclient'), fxclient.library_version())")
    out = subprocess.run([python, "-c", code], env=env, cwd=tmp_path, check=True,
                         capture_output=True, text=True).stdout.split()
    assert out[0].startswith(str(tmp_path / "venv")) and out[1:] == [fxclient.__version__] * 2
    typed = tmp_path / "venv" / "lib"
    assert list(typed.glob("python3*/site-packages/fxclient/py.typed"))
