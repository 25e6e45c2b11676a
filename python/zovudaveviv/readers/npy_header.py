"""The header of a ``.npy`` array as numpy reads it (shape, order, dtype),
with a damaged or truncated header reported as one line naming the file.
Shared by the array readers and the reader of the int8 file."""

from __future__ import annotations

import struct
from typing import Any, Tuple

from .errors import InputError, quote

__all__ = ["read_npy_header"]


def read_npy_header(np: Any, stream: Any, name: str) -> Tuple[Tuple[int, ...], bool, Any]:
    try:
        version = np.lib.format.read_magic(stream)
        if version == (1, 0):
            return tuple(np.lib.format.read_array_header_1_0(stream))
        if version == (2, 0):
            return tuple(np.lib.format.read_array_header_2_0(stream))
        reader = getattr(np.lib.format, "_read_array_header")
        return tuple(reader(stream, version))
    except (ValueError, OSError, EOFError, SyntaxError, TypeError, struct.error) as exc:
        text = str(exc)
        if "EOF" in text and "magic" in text:
            raise InputError(f"{name}: empty or truncated file, not a .npy array") from None
        raise InputError(f"{name}: not a readable .npy array ({quote(text, 60)[1:-1]})") from None
