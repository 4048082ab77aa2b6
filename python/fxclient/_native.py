"""Loading libfxclient and declaring the C API (zelfx/fxclient.h) to ctypes.

The library is looked for, in this order:

1. the path in the environment variable ``FXCLIENT_LIBRARY``;
2. beside this package (a copy shipped inside it);
3. the system's ``libfxclient.so.1`` (``FXCLIENT.DLL`` on Windows), through
   the dynamic loader's own search.

It is loaded on first use, so that ``import fxclient`` and ``help(fxclient)``
work without it.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from ctypes import POINTER, c_char_p, c_double, c_int, c_int64, c_size_t, c_uint64, c_void_p

if sys.platform == "win32":
    SONAME = "FXCLIENT.DLL"
    _BESIDE = ("FXCLIENT.DLL",)
else:
    SONAME = "libfxclient.so.1"
    _BESIDE = ("libfxclient.so.1", "libfxclient.so")

ENV_VARIABLE = "FXCLIENT_LIBRARY"


class Counters(ctypes.Structure):
    """fxc_counters."""

    _fields_ = [
        (name, c_uint64)
        for name in (
            "transactions",
            "attempts",
            "retries",
            "naks",
            "timeouts",
            "checksum_errors",
            "invalid_replies",
            "transport_errors",
            "reconnects",
        )
    ]


# name: (result type, argument types)
_PROTOTYPES = {
    "fxc_version": (c_char_p, []),
    "fxc_status_name": (c_char_p, [c_int]),
    "fxc_create": (c_int, [c_char_p, c_char_p, POINTER(c_void_p), c_char_p, c_size_t]),
    "fxc_destroy": (None, [c_void_p]),
    "fxc_last_error": (c_char_p, [c_void_p]),
    "fxc_last_hint": (c_char_p, [c_void_p]),
    "fxc_ping": (c_int, [c_void_p]),
    "fxc_family": (c_int, [c_void_p, POINTER(c_char_p)]),
    "fxc_close": (None, [c_void_p]),
    "fxc_read_text": (c_int, [c_void_p, c_char_p, c_char_p, c_char_p, c_size_t]),
    "fxc_read_double": (c_int, [c_void_p, c_char_p, c_char_p, POINTER(c_double)]),
    "fxc_read_int64": (c_int, [c_void_p, c_char_p, c_char_p, POINTER(c_int64)]),
    "fxc_read_doubles": (
        c_int,
        [c_void_p, c_char_p, c_char_p, POINTER(c_double), c_size_t, POINTER(c_size_t)],
    ),
    "fxc_write_text": (c_int, [c_void_p, c_char_p, c_char_p, c_char_p]),
    "fxc_write_double": (c_int, [c_void_p, c_char_p, c_char_p, c_double]),
    "fxc_write_int64": (c_int, [c_void_p, c_char_p, c_char_p, c_int64]),
    "fxc_set_bit": (c_int, [c_void_p, c_char_p, c_int]),
    "fxc_get_counters": (c_int, [c_void_p, POINTER(Counters)]),
    "fxc_plan_create": (c_int, [c_void_p, POINTER(c_char_p), c_size_t, POINTER(c_void_p)]),
    "fxc_plan_destroy": (None, [c_void_p]),
    "fxc_plan_tags": (c_size_t, [c_void_p]),
    "fxc_plan_transactions": (c_size_t, [c_void_p]),
    "fxc_plan_line_bytes": (c_uint64, [c_void_p]),
    "fxc_plan_line_time_us": (c_uint64, [c_void_p]),
    "fxc_plan_execute": (c_int, [c_void_p, c_void_p]),
    "fxc_plan_status": (c_int, [c_void_p, c_size_t]),
    "fxc_plan_error": (c_char_p, [c_void_p, c_size_t]),
    "fxc_plan_hint": (c_char_p, [c_void_p, c_size_t]),
    "fxc_plan_text": (c_char_p, [c_void_p, c_size_t]),
    "fxc_plan_double": (c_int, [c_void_p, c_size_t, POINTER(c_double)]),
}

_lock = threading.Lock()
_lib: ctypes.CDLL | None = None


def _candidates() -> list[str]:
    named = os.environ.get(ENV_VARIABLE)
    if named:
        return [named]
    here = os.path.dirname(os.path.abspath(__file__))
    beside = [os.path.join(here, name) for name in _BESIDE]
    return [path for path in beside if os.path.exists(path)] + [SONAME]


def library() -> ctypes.CDLL:
    """The loaded libfxclient, its functions declared; loads it on first use.

    Raises OSError naming every place tried when none of them loads.
    """
    global _lib
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is None:
            failures = []
            for path in _candidates():
                try:
                    lib = ctypes.CDLL(path)
                except OSError as e:
                    failures.append(f"{path}: {e}")
                    continue
                for name, (restype, argtypes) in _PROTOTYPES.items():
                    function = getattr(lib, name)
                    function.restype = restype
                    function.argtypes = argtypes
                _lib = lib
                break
            else:
                raise OSError(
                    "fxclient: cannot load libfxclient ("
                    + "; ".join(failures)
                    + f"); install libzelfx or name the library in {ENV_VARIABLE}"
                )
    return _lib
