"""Exceptions: one class for each status code of the C API.

Every exception is an :class:`Error` carrying the library's message, its
status code (``code``), the status's name (``status``) and, for the errors
that have a usual cause, one line of advice (``hint``). Where a built-in
exception means the same, the class derives from it too, so that
``except TimeoutError`` or ``except ValueError`` catches it.
"""

from __future__ import annotations


class Error(Exception):
    """An error reported by fxclient.

    ``str(e)`` is the library's message (it names the device, the frame and
    the port); ``e.code`` is the C API's status number and ``e.status`` its
    name ("time-out", "NAK", ...). ``e.hint`` is one line of advice on the
    usual cause ("check the station number (D8121; ...)"), or "" when there
    is none; a traceback shows it as a note, "hint: ...", under the message.
    """

    code: int = -1

    def __init__(
        self, message: str, code: int | None = None, status: str = "", hint: str = ""
    ) -> None:
        super().__init__(message)
        if code is not None:
            self.code = code
        self.status = status
        self.hint = hint
        if hint and hasattr(self, "add_note"):  # Python 3.11 and later
            self.add_note("hint: " + hint)


class BadName(Error, ValueError):
    """The text names no device, type or port."""

    code = 1


class OutOfRange(Error, ValueError):
    """The device exists, but not on this PLC family."""

    code = 2


class BadType(Error, ValueError):
    """The type does not fit the device."""

    code = 3


class BadValue(Error, ValueError):
    """The value does not fit the type."""

    code = 4


class ReadOnly(Error, ValueError):
    """Inputs (X) cannot be written."""

    code = 5


class Timeout(Error, TimeoutError):
    """The PLC did not answer within the time-out."""

    code = 6


class Refused(Error):
    """The PLC refused the request (it answered NAK)."""

    code = 7


class Checksum(Error):
    """A reply arrived with a wrong checksum."""

    code = 8


class InvalidReply(Error):
    """A reply of the wrong length or form."""

    code = 9


class TransportDown(Error, ConnectionError):
    """The port or connection could not be opened, or broke."""

    code = 10


class Unsupported(Error):
    """The PLC family cannot do what was asked."""

    code = 11


class OutcomeUnknown(Error):
    """A write went out but its answer was lost: the PLC may or may not have
    taken it. Read the device back before trying again."""

    code = 12


class BadArgument(Error, ValueError):
    """A call the library could not take (a missing value, a closed client)."""

    code = 100


class NoMemory(Error, MemoryError):
    """The library ran out of memory."""

    code = 101


_BY_CODE: dict[int, type[Error]] = {
    cls.code: cls
    for cls in (
        BadName,
        OutOfRange,
        BadType,
        BadValue,
        ReadOnly,
        Timeout,
        Refused,
        Checksum,
        InvalidReply,
        TransportDown,
        Unsupported,
        OutcomeUnknown,
        BadArgument,
        NoMemory,
    )
}


def error_for(code: int, message: str, status: str = "", hint: str = "") -> Error:
    """The exception for a status code; a code this module does not know
    (from a newer library) gives a plain :class:`Error` with that code."""
    cls = _BY_CODE.get(code, Error)
    return cls(message, code, status, hint)
