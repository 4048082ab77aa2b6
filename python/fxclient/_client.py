"""The client: one line to one PLC, over the C API of libfxclient."""

from __future__ import annotations

import ctypes
import re
import struct
import threading
import weakref
from ctypes import byref, c_char_p, c_double, c_int64, c_size_t, c_void_p
from typing import Callable, Iterable, List, Literal, Mapping, Sequence, Union

from . import _native
from ._errors import BadArgument, BadType, Error, error_for

#: A value as Python sees it: bits are bool, integer types int, float32
#: float, strings str; arrays are lists of their elements.
Value = Union[bool, int, float, str, List[bool], List[int], List[float]]

# The Python type of each of the library's type names (aliases included).
# A name that is not here is decoded from the library's text of the value.
_PYTHON_TYPES: dict[str, type] = {
    "bool": bool,
    "bit": bool,
    "int16": int,
    "uint16": int,
    "int32": int,
    "uint32": int,
    "raw": int,
    "word": int,
    "dword": int,
    "int": int,
    "dint": int,
    "float32": float,
    "float": float,
    "real": float,
    "string": str,
}

# Devices whose own type (no type given) is a bit: relays, contacts and a bit
# of a register (D20.3). The library decides the rest; this only picks bool.
_BIT_DEVICE = re.compile(r"^\s*(?:(?:X|Y|M|S|TS|CS)\d|[^.]*\.)", re.IGNORECASE)

# Largest text a read can give: 8192 elements of up to 16 characters, or a
# string of 8192 registers with every character escaped.
_TEXT_SIZE = 1 << 18

_ESCAPE = re.compile(r"\\(x[0-9A-Fa-f]{2}|.)")


def _unquote(text: str) -> str:
    """A string as the library quotes it ("A\\"B\\x01") back to its characters."""
    body = text[1:-1] if len(text) >= 2 and text[0] == '"' else text
    return _ESCAPE.sub(
        lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "x" else m.group(1), body
    )


def _float32(text: str) -> float:
    """The library prints a float32 in its shortest form; this gives the
    float32 itself, as the C API's doubles carry it."""
    return struct.unpack("<f", struct.pack("<f", float(text)))[0]


def _number(text: str) -> int | float:
    try:
        return int(text)
    except ValueError:
        return float(text)


def _scalar_decoder(kind: type | None) -> Callable[[str], Value]:
    if kind is bool:
        return lambda t: t == "1"
    if kind is int:
        return int
    if kind is float:
        return _float32
    if kind is str:
        return _unquote
    return lambda t: _unquote(t) if t.startswith('"') else _number(t)


class _Spec:
    """What a device and type read as in Python, worked out once per pair."""

    __slots__ = ("device", "type", "kind", "array", "count", "decode")

    def __init__(self, device: str, type: str | None, count: int | None = None) -> None:
        t = (type or "").strip()
        if count is not None:
            if isinstance(count, bool) or not isinstance(count, int) or count < 1:
                raise BadType(f"{device}: count must be a whole number from 1, not {count!r}", 3)
            if "[" in t:
                raise BadType(f"{device}: give the count in the type ({t}) or as count=, not both", 3)
            t = _array_type(device, t, count, "count=")
        self.device = device.encode()
        self.type = t.encode() if t else None
        base, _, rest = t.lower().partition("[")
        self.array = bool(rest)
        self.count = 0
        if self.array:
            n = rest.rstrip("]").strip()
            self.count = int(n) if n.isdigit() else 0
        if t:
            self.kind: type | None = _PYTHON_TYPES.get(base.partition(":")[0].strip())
        else:
            self.kind = bool if _BIT_DEVICE.match(device) else int
        element = _scalar_decoder(self.kind)
        if self.array:
            self.decode: Callable[[str], Value] = lambda text: [
                element(item.strip()) for item in text.strip("[]").split(",") if item.strip()
            ]
        else:
            self.decode = element


def _array_type(device: str, t: str, count: int, what: str) -> str:
    """`t` as an array of `count`; without a type, bits are bool and a
    register needs one."""
    if not t:
        if not _BIT_DEVICE.match(device):
            raise BadType(f"{device}: {what} needs a type for a register, e.g. type='int16'", 3)
        t = "bool"
    return f"{t}[{count}]"


def _tag_spec(tag: str) -> _Spec:
    device, _, type = tag.partition(":")
    return _Spec(device, type or None)


def _options_text(options: Mapping[str, object]) -> bytes:
    items = []
    for name, value in options.items():
        if value is None:
            continue
        if isinstance(value, bool):
            value = int(value)
        text = str(value)
        if not text or any(c.isspace() for c in text) or "=" in text:
            raise BadArgument(f"option {name}: {value!r} is not a single word", 100)
        items.append(f"{name}={text}")
    return " ".join(items).encode()


def _milliseconds(name: str, seconds: float | None) -> int | None:
    if seconds is None:
        return None
    if seconds < 0:
        raise BadArgument(f"{name} must not be negative, not {seconds!r}", 100)
    return round(seconds * 1000)


def connect(
    port: str,
    family: str = "auto",
    protocol: str = "programming",
    *,
    baud: int | None = None,
    framing: str | None = None,
    timeout: float | None = None,
    attempts: int | None = None,
    enq: bool | None = None,
    connect_timeout: float | None = None,
    keepalive: bool | None = None,
    max_frame: int | None = None,
    max_classic_write: int | None = None,
    gap: int | None = None,
    **options: object,
) -> Client:
    """A client for the PLC on ``port``.

    ``port`` is ``"tcp://HOST:PORT"`` (a serial device server) or a serial
    port: ``"ttyUSB0"``, ``"/dev/ttyS0"``, ``"pts/3"``, ``"COM3"``. The line
    opens on the first request and opens again on the next request after it
    broke.

    ``family`` is ``"auto"`` (read the PLC's model code on first use) or one
    of ``"fx1s"``, ``"fx1n"``, ``"fx2n"``, ``"fx3g"``, ``"fx3u"``, and over
    SLMP ``"fx5u"``, ``"fx5uc"``, ``"fx5uj"``, ``"fx5s"`` (auto reads the
    type name). SLMP (``protocol="slmp"``, an FX5's Ethernet port) takes
    ``frame="3e"|"4e"``, ``code="binary"|"ascii"`` and ``password_file``.
    ``protocol`` names the PLC's protocol; ``"programming"`` (the programming
    port) is the library's own and is not passed on; any other name goes to
    the library, which says whether it knows it.

    Serial line: ``baud`` (9600) and ``framing`` (``"7E1"``: data bits,
    parity N/E/O, stop bits). Exchange: ``timeout`` in seconds for each reply
    (1.0), ``attempts`` per request (3), ``enq`` for a link check whenever
    the line opens, ``connect_timeout`` in seconds for TCP (3.0),
    ``keepalive`` for TCP (on). Frames: ``max_frame`` and
    ``max_classic_write`` (bytes of data a frame carries, 64), ``gap``
    (bytes a read plan may read across to join two tags, 8). Further
    keyword options go to the library as ``name=value``.

    Use it as a context manager, or call :meth:`Client.close`::

        with fxclient.connect("tcp://127.0.0.1:5020", family="fx3u") as plc:
            print(plc.read("D100"))

    Raises an :class:`Error` (such as :class:`BadName` or :class:`BadValue`)
    when the port or an option is refused.
    """
    if protocol != "programming":
        options = {"protocol": protocol, **options}
    text = _options_text(
        {
            "family": family,
            "baud": baud,
            "framing": framing,
            "timeout_ms": _milliseconds("timeout", timeout),
            "attempts": attempts,
            "enq": enq,
            "connect_timeout_ms": _milliseconds("connect_timeout", connect_timeout),
            "keepalive": keepalive,
            "max_frame": max_frame,
            "max_classic_write": max_classic_write,
            "gap": gap,
            **options,
        }
    )
    lib = _native.library()
    handle = c_void_p()
    why = ctypes.create_string_buffer(512)
    status = lib.fxc_create(port.encode(), text, byref(handle), why, len(why))
    if status != 0:
        raise error_for(status, why.value.decode(errors="replace"), _status_name(status))
    return Client(handle, port)


def _status_name(status: int) -> str:
    name = _native.library().fxc_status_name(status)
    return name.decode() if name else ""


def library_version() -> str:
    """The version of the loaded libfxclient ("1.0.0")."""
    return _native.library().fxc_version().decode()


class Client:
    """One line to one PLC; made by :func:`connect`.

    A client may be shared between threads: its calls take turns. Clients on
    different lines share nothing and run in parallel.
    """

    def __init__(self, handle: c_void_p, port: str) -> None:
        self._lib = _native.library()
        self._h: int | None = handle.value
        self._lock = threading.RLock()
        self._specs: dict[tuple[str, str | None, int | None], _Spec] = {}
        self._plans: dict[tuple[str, ...], Plan] = {}
        self._made: weakref.WeakSet[Plan] = weakref.WeakSet()
        self._i64 = c_int64()
        self._f64 = c_double()
        self._text = ctypes.create_string_buffer(_TEXT_SIZE)
        #: The port as given to :func:`connect`.
        self.port = port

    # -- life --------------------------------------------------------------

    def close(self) -> None:
        """Closes the line and frees the client and its plans. Calls after
        this raise :class:`BadArgument`; a second close does nothing."""
        with self._lock:
            if self._h is None:
                return
            for plan in list(self._made):
                plan._free()
            self._plans.clear()
            self._lib.fxc_destroy(self._h)
            self._h = None

    def disconnect(self) -> None:
        """Closes the line only; the next request opens it again."""
        with self._lock:
            self._lib.fxc_close(self._handle())

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_h", None) is not None:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self._h is None else "open"
        return f"<fxclient.Client {self.port!r} {state}>"

    def _handle(self) -> int:
        if self._h is None:
            raise BadArgument(f"{self.port}: the client is closed", 100)
        return self._h

    def _fail(self, status: int) -> Error:
        message = self._lib.fxc_last_error(self._h).decode(errors="replace")
        hint = self._lib.fxc_last_hint(self._h).decode(errors="replace")
        return error_for(status, message, _status_name(status), hint)

    # -- reads and writes --------------------------------------------------

    def read(self, device: str, type: str | None = None, count: int | None = None) -> Value:
        """Reads one device, or ``count`` of them from ``device`` on.

        ``device`` is the PLC's name: ``"D100"``, ``"M8000"``, ``"X17"``
        (octal), ``"TN5"``, ``"CN200"``, ``"D20.3"`` (a bit of D20).
        ``type`` is one of the library's types: ``"bool"``, ``"int16"``,
        ``"uint16"``, ``"int32"``, ``"uint32"``, ``"float32"``, ``"raw"``,
        ``"string:N"`` (N registers), or an array ``"int16[10]"``; without
        it a bit device reads as bool, C200-C255 as int32, others as int16.
        ``count`` makes an array of that many elements of ``type`` (a
        register needs a type then).

        Returns bool, int, float or str, or a list of them for an array.
        Raises :class:`Timeout`, :class:`OutOfRange`, :class:`TransportDown`
        and the other :class:`Error` classes with the library's message.

        >>> plc.read("D200", type="float32")      # doctest: +SKIP
        1.25
        >>> plc.read("D0", type="int16", count=3)  # doctest: +SKIP
        [7, 0, -1]
        """
        key = (device, type, count)
        spec = self._specs.get(key)
        if spec is None:
            spec = _Spec(device, type, count)
            if len(self._specs) > 4096:
                self._specs.clear()
            self._specs[key] = spec
        lib = self._lib
        with self._lock:
            h = self._handle()
            kind = spec.kind
            if not spec.array and (kind is int or kind is bool):
                status = lib.fxc_read_int64(h, spec.device, spec.type, byref(self._i64))
                if status:
                    raise self._fail(status)
                return self._i64.value if kind is int else self._i64.value != 0
            if not spec.array and kind is float:
                status = lib.fxc_read_double(h, spec.device, spec.type, byref(self._f64))
                if status:
                    raise self._fail(status)
                return self._f64.value
            if spec.array and spec.count and kind in (int, bool, float):
                values = (c_double * spec.count)()
                got = c_size_t()
                status = lib.fxc_read_doubles(
                    h, spec.device, spec.type, values, spec.count, byref(got)
                )
                if status:
                    raise self._fail(status)
                return [kind(v) for v in values[: got.value]]
            status = lib.fxc_read_text(h, spec.device, spec.type, self._text, _TEXT_SIZE)
            if status:
                raise self._fail(status)
            return spec.decode(self._text.value.decode())

    def write(self, device: str, value: Value | Sequence[object], type: str | None = None) -> None:
        """Writes ``value`` to ``device``; returns when the PLC acknowledged.

        ``value`` is a bool, an int, a float, a str (text as the command line
        takes it, or the value of a ``string:N``), or a list for an array (the
        type's ``[N]`` may be left out: the list's length is used). Without
        ``type`` the device's own type is used (bool for bits, int16 for D).

        Bits (``"M10"``, ``"Y0"``) are set with the PLC's force commands; a
        bit of a register (``"D20.3"``) is a read-modify-write of the
        register. Everything is checked before the first frame goes out: a
        refused write (:class:`ReadOnly` for inputs, :class:`BadValue`,
        :class:`OutOfRange`, ...) sends nothing.

        >>> plc.write("M10", True)                   # doctest: +SKIP
        >>> plc.write("D120", 1.25, type="float32")  # doctest: +SKIP
        """
        lib = self._lib
        t = type.strip() if type else ""
        if isinstance(value, (list, tuple)):
            if "[" not in t:
                t = _array_type(device, t, len(value), "a list")
            value = ",".join(
                str(int(v)) if isinstance(v, bool) else repr(v) if isinstance(v, float) else str(v)
                for v in value
            )
        dev = device.encode()
        tb = t.encode() if t else None
        with self._lock:
            h = self._handle()
            if isinstance(value, bool):
                status = lib.fxc_write_int64(h, dev, tb, int(value))
            elif isinstance(value, int) and -(2**63) <= value < 2**63:
                status = lib.fxc_write_int64(h, dev, tb, value)
            elif isinstance(value, float):
                status = lib.fxc_write_double(h, dev, tb, value)
            elif isinstance(value, (str, int)):
                status = lib.fxc_write_text(h, dev, tb, str(value).encode())
            else:
                raise TypeError(
                    f"{device}: cannot write a {value.__class__.__name__}; "
                    "give a bool, int, float, str or list"
                )
            if status:
                raise self._fail(status)

    # -- batched reads -----------------------------------------------------

    def plan(self, tags: Iterable[str]) -> Plan:
        """A read plan for ``tags``: ``"DEVICE"`` or ``"DEVICE:TYPE"``, such as
        ``"D7000:float32"`` or ``"D200:string:8"``. The plan reads them in as
        few frames as the PLC's map allows; see its ``transactions`` and
        ``line_time``, and :meth:`Plan.read` to run it. A tag that cannot be
        read keeps its own error and does not stop the others."""
        return Plan(self, tuple(tags))

    def read_many(
        self, tags: Iterable[str], *, errors: Literal["raise", "return"] = "raise"
    ) -> dict[str, Value | Error]:
        """Reads ``tags`` through a read plan (made once, kept for the same
        list of tags) and returns a dict from each tag to its value.

        With ``errors="raise"`` the first tag that failed raises its error;
        with ``errors="return"`` a failed tag maps to its exception and the
        others to their values.

        >>> plc.read_many(["D100", "D7000:float32", "M10"])  # doctest: +SKIP
        {'D100': 7, 'D7000:float32': 1.25, 'M10': True}
        """
        key = tuple(tags)
        plan = self._plans.get(key)
        if plan is None:
            plan = Plan(self, key)
            if len(self._plans) >= 64:
                self._plans.pop(next(iter(self._plans)))._free()
            self._plans[key] = plan
        return plan.read(errors=errors)

    # -- the line ------------------------------------------------------------

    def ping(self) -> None:
        """An ENQ/ACK link check; raises :class:`Timeout` when nothing answers."""
        with self._lock:
            status = self._lib.fxc_ping(self._handle())
            if status:
                raise self._fail(status)

    @property
    def family(self) -> str:
        """The PLC family in use (``"FX3U"``); with ``family="auto"`` it is
        read from the PLC on first use."""
        name = c_char_p()
        with self._lock:
            status = self._lib.fxc_family(self._handle(), byref(name))
            if status:
                raise self._fail(status)
            return (name.value or b"").decode()

    def counters(self) -> dict[str, int]:
        """The client's counters: transactions, attempts, retries, naks,
        timeouts, checksum_errors, invalid_replies, transport_errors,
        reconnects."""
        c = _native.Counters()
        with self._lock:
            self._lib.fxc_get_counters(self._handle(), byref(c))
        return {name: getattr(c, name) for name, _ in _native.Counters._fields_}


class Plan:
    """A read plan of a client; made by :meth:`Client.plan`.

    ``tags`` are the tags in their order, ``transactions`` the frames one run
    takes, ``line_bytes`` the characters sent and received in one run and
    ``line_time`` their time on the client's serial line, in seconds.
    """

    def __init__(self, client: Client, tags: tuple[str, ...]) -> None:
        self._client = client
        self._p: int | None = None
        self.tags = tags
        self._specs = [_tag_spec(t) for t in tags]
        names = (c_char_p * len(tags))(*(t.encode() for t in tags))
        out = c_void_p()
        lib = client._lib
        with client._lock:
            status = lib.fxc_plan_create(client._handle(), names, len(tags), byref(out))
            if status:
                raise client._fail(status)
            self._p = out.value
            client._made.add(self)
        self.transactions: int = lib.fxc_plan_transactions(self._p)
        self.line_bytes: int = lib.fxc_plan_line_bytes(self._p)
        self.line_time: float = lib.fxc_plan_line_time_us(self._p) / 1e6

    def _free(self) -> None:
        if self._p is not None:
            self._client._lib.fxc_plan_destroy(self._p)
            self._p = None

    def __del__(self) -> None:
        client = getattr(self, "_client", None)
        if client is not None and getattr(self, "_p", None) is not None:
            with client._lock:
                self._free()

    def __repr__(self) -> str:
        return (
            f"<fxclient.Plan {len(self.tags)} tags in {self.transactions} transactions, "
            f"{self.line_time * 1000:.1f} ms on the line>"
        )

    def read(
        self, *, errors: Literal["raise", "return"] = "raise"
    ) -> dict[str, Value | Error]:
        """Runs the plan once and returns a dict from each tag to its value
        (see :meth:`Client.read_many` for ``errors``)."""
        client = self._client
        lib = client._lib
        out: dict[str, Value | Error] = {}
        value = c_double()
        with client._lock:
            h = client._handle()
            if self._p is None:
                raise BadArgument("the plan's client was closed", 100)
            p = self._p
            lib.fxc_plan_execute(h, p)
            for i, (tag, spec) in enumerate(zip(self.tags, self._specs)):
                status = lib.fxc_plan_status(p, i)
                if status:
                    e = error_for(
                        status,
                        lib.fxc_plan_error(p, i).decode(errors="replace"),
                        _status_name(status),
                        lib.fxc_plan_hint(p, i).decode(errors="replace"),
                    )
                    if errors == "raise":
                        raise e
                    out[tag] = e
                elif spec.kind is float and not spec.array:
                    lib.fxc_plan_double(p, i, byref(value))
                    out[tag] = value.value
                else:
                    out[tag] = spec.decode(lib.fxc_plan_text(p, i).decode())
        return out
