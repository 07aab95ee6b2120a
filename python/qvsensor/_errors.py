# SPDX-License-Identifier: Apache-2.0
"""The exceptions of qvsensor: one base class, Error, and one subclass per kind of failure a program
handles differently. Each carries the library's code and its text."""

from __future__ import annotations

import builtins


class Error(Exception):
    """A failure of the qvsensor library.

    code: the library's code as a name ("busy", "timeout", ...); value: the same as a number;
    detail: what exactly failed ("shutter-width: 0 to 65535, not 70000"); message: the code's sentence
    followed by the detail, which is also str(error)."""

    def __init__(self, code: str, value: int, detail: str, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.value = value
        self.detail = detail
        self.message = message

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.code, self.value, self.detail, self.message))


class NotFoundError(Error, KeyError):
    """No sensor of that path, name or serial; no setting of that name (a KeyError too, so settings
    work as a mapping)."""


class BusyError(Error):
    """Another program, or another handle, has the sensor open."""


class RemovedError(Error):
    """The sensor went away: unplugged, or its connection ended."""


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 - the library's own time-out
    """The sensor did not answer in time, or no frame came within the time-out."""


class RefusedError(Error):
    """The sensor's firmware refused the request."""


class BadValueError(Error, ValueError):
    """A value out of range or of the wrong shape (also a ValueError)."""


class NotSupportedError(Error):
    """This sensor's firmware or hardware cannot do it; nothing was sent."""


class AccessDeniedError(Error, PermissionError):
    """This user may not use the sensor or the device directory."""


class BadFileError(Error):
    """A file is missing, unreadable or not a recording."""


class ClosedError(Error):
    """The handle is closed, its stream is not running, or the context has ended."""


_BY_CODE = {
    "not_found": NotFoundError,
    "busy": BusyError,
    "removed": RemovedError,
    "timeout": TimeoutError,
    "refused": RefusedError,
    "invalid_argument": BadValueError,
    "not_supported": NotSupportedError,
    "access_denied": AccessDeniedError,
    "bad_file": BadFileError,
    "closed": ClosedError,
}


def _make(code: str, value: int, detail: str, message: str) -> Error:
    """The exception of a library failure (called by the compiled module)."""
    return _BY_CODE.get(code, Error)(code, value, detail, message)
