"""fxclient: Mitsubishi FX PLCs by their own device names, from Python.

A thin layer over libfxclient's C API: the devices, types, read plans,
errors and transports are the library's, as in zelfx and fxgate; this module
only maps them onto Python values and exceptions.

>>> import fxclient
>>> with fxclient.connect("tcp://127.0.0.1:5020", family="fx3u") as plc:  # doctest: +SKIP
...     plc.write("D120", 1.25, type="float32")
...     print(plc.read("D120", type="float32"), plc.read("D0", type="int16", count=4))
...     print(plc.read_many(["D100", "D7000:float32", "M10"]))
1.25 [3, 0, 0, 0]
{'D100': 0, 'D7000:float32': 0.0, 'M10': False}

Functions: :func:`connect` (a :class:`Client`), :func:`library_version`.
Errors: every exception is an :class:`Error`, one class per status code of
the C API (:class:`Timeout`, :class:`Refused`, :class:`BadName`, ...).

The library is found through the environment variable FXCLIENT_LIBRARY,
then beside this package, then as the system's libfxclient.so.1.
"""

from ._client import Client, Plan, Value, connect, library_version
from ._errors import (
    BadArgument,
    BadName,
    BadType,
    BadValue,
    Checksum,
    Error,
    InvalidReply,
    NoMemory,
    OutcomeUnknown,
    OutOfRange,
    ReadOnly,
    Refused,
    Timeout,
    TransportDown,
    Unsupported,
)

__version__ = "1.0.0"

__all__ = [
    "BadArgument",
    "BadName",
    "BadType",
    "BadValue",
    "Checksum",
    "Client",
    "Error",
    "InvalidReply",
    "NoMemory",
    "OutOfRange",
    "OutcomeUnknown",
    "Plan",
    "ReadOnly",
    "Refused",
    "Timeout",
    "TransportDown",
    "Unsupported",
    "Value",
    "connect",
    "library_version",
]

# Tracebacks and help() name them as this package's own: fxclient.Timeout.
for _name in __all__:
    _obj = globals()[_name]
    if isinstance(_obj, type) or callable(_obj):
        try:
            _obj.__module__ = __name__
        except (AttributeError, TypeError):
            pass
del _name, _obj
