"""Files the command-line tool writes, never half-written: each is built
under a temporary name in the target's directory and renamed into place
only when complete, so a failure or an interrupt leaves the target as it
was.  ``.npy`` members can be streamed, their shape filled in at the end.
"""

from __future__ import annotations

import contextlib
import os
import struct
import tempfile
from typing import Any, BinaryIO, Iterator, Optional, Tuple

__all__ = ["atomic_output", "npy_header", "NpyStream"]


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


@contextlib.contextmanager
def atomic_output(path: str) -> Iterator[str]:
    """A temporary path next to ``path``, renamed to ``path`` when the block
    ends normally and removed when it does not."""
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".zovudaveviv-", suffix=".part", dir=directory)
    os.close(handle)
    try:
        yield temporary
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


_HEADER_BYTES = 128  # magic, version, length and the padded header dict


def npy_header(descr: str, shape: Tuple[int, ...]) -> bytes:
    """A version 1.0 ``.npy`` header of a fixed 128 bytes, so that the shape
    can be written again in place once the number of rows is known."""
    text = "{'descr': %r, 'fortran_order': False, 'shape': %r, }" % (descr, shape)
    room = _HEADER_BYTES - 10 - 1
    if len(text) > room:
        raise ValueError(f"shape {shape} does not fit a .npy header")
    body = (text + " " * (room - len(text)) + "\n").encode("latin-1")
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(body)) + body


class NpyStream:
    """A ``.npy`` file written row block by row block; the number of rows
    goes into the header when it is closed."""

    def __init__(self, path: str, descr: str, width: Optional[int]) -> None:
        self.path, self.descr, self.width = path, descr, width
        self.rows = 0
        self.handle: BinaryIO = open(path, "wb")
        self.handle.write(npy_header(descr, self._shape()))

    def _shape(self) -> Tuple[int, ...]:
        return (self.rows,) if self.width is None else (self.rows, self.width)

    def write(self, block: Any) -> None:
        self.handle.write(block.tobytes())
        self.rows += block.shape[0]

    def close(self) -> None:
        self.handle.seek(0)
        self.handle.write(npy_header(self.descr, self._shape()))
        self.handle.close()
