"""The error every reader raises, and the wording of what it shows.

Every problem with a file is an :class:`InputError` whose message names the
file and, where there is one, the line ("data.csv:3: ...") or the row
("vectors.npy: row 7: ..."); names and fields from the file are quoted and
cut so that the message stays one short line.
"""

from __future__ import annotations

import math
from typing import Any

__all__ = ["InputError", "quote", "shown", "not_finite"]


class InputError(Exception):
    """A file the tool cannot use; the message names the file and line."""


_SHORT = 80


def quote(text: Any, limit: int = _SHORT) -> str:
    """``text`` as a short quoted literal for an error line: repr-quoted (so
    control characters and newlines show as escapes) and cut to ``limit``
    characters of the original, with "..." when cut."""
    if not isinstance(text, (str, bytes)):
        text = str(text)
    if len(text) > limit:
        return repr(text[:limit]) + "..."
    return repr(text)


def shown(path: str) -> str:
    """A file name as an error line shows it: as given when it is short and
    printable, else quoted and cut (a name may hold newlines)."""
    if path == "-":
        return "<stdin>"
    if len(path) <= _SHORT and path.isprintable():
        return path
    return quote(path)


_FLT_MAX = 3.4028234663852886e38


def not_finite(name: str, where: str, text: str) -> InputError:
    try:
        value = float(text)
    except (ValueError, OverflowError):
        value = math.inf
    if math.isfinite(value):
        return InputError(
            f"{name}{where}: value {quote(text)} overflows binary32 (beyond 3.4028235e+38)"
        )
    return InputError(f"{name}{where}: non-finite value {quote(text)}")
