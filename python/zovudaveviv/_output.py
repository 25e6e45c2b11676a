"""Files the command-line tool writes, never half-written: each is built
under a temporary name in the target's directory and renamed into place
only when complete, so a failure or an interrupt leaves the target as it
was.  A target that is a character device or a FIFO (``/dev/null``, a
named pipe) is written through once complete instead: renaming over it
would replace the device with a file.  ``.npy`` members can be streamed,
their shape filled in at the end.
"""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import stat
import struct
import tempfile
from typing import Any, BinaryIO, Iterator, Optional, Tuple

from .readers.errors import InputError, shown

__all__ = [
    "atomic_output",
    "check_target",
    "check_writable",
    "writing",
    "WRITE_FAILURES",
    "npy_header",
    "NpyStream",
]

# The errors of a write the file system refuses (full, a file size limit,
# read-only): the user can act on them, so they are told in one line, not
# a traceback.
WRITE_FAILURES = frozenset(
    code
    for code in (errno.ENOSPC, errno.EFBIG, getattr(errno, "EDQUOT", None), errno.EROFS)
    if code is not None
)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def check_target(path: str) -> bool:
    """Whether ``path`` is written through (a character device or a FIFO
    that exists, directly or through a symlink); refuses any other target
    that is not a regular file."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False  # missing (or a dangling symlink): created by the rename
    if stat.S_ISREG(mode):
        return False
    if stat.S_ISCHR(mode) or stat.S_ISFIFO(mode):
        return True
    kind = "a directory" if stat.S_ISDIR(mode) else "not a regular file, device or FIFO"
    raise InputError(f"{shown(path)}: cannot write: is {kind}")


@contextlib.contextmanager
def writing(path: str) -> Iterator[None]:
    """Turns a write the file system refuses (full, file too large,
    read-only) into one line naming ``path``, whatever file it hit."""
    try:
        yield
    except OSError as exc:
        if exc.errno not in WRITE_FAILURES:
            raise
        raise InputError(f"{shown(path)}: cannot write: {exc.strerror or exc}") from None


def _write_through(temporary: str, path: str) -> None:
    with open(temporary, "rb") as source, open(path, "wb") as target:
        shutil.copyfileobj(source, target, 1 << 20)


def _scratch(path: str, through: bool) -> str:
    """A new empty file to build ``path`` in: beside it, or in the
    temporary directory for a device (/dev is no place for scratch files)."""
    directory = tempfile.gettempdir() if through else os.path.dirname(os.path.abspath(path))
    try:
        handle, temporary = tempfile.mkstemp(prefix=".zovudaveviv-", suffix=".part", dir=directory)
    except OSError as exc:
        # Named after the target: the scratch name means nothing to the user.
        raise InputError(f"{shown(path)}: cannot write: {exc.strerror or exc}") from None
    os.close(handle)
    return temporary


def check_writable(path: str) -> None:
    """Refuse, before any long work, a target that could not be written:
    whether its directory takes a new file (permissions, a read-only file
    system) is known only by making one."""
    through = check_target(path)
    if not through:
        os.unlink(_scratch(path, through))


@contextlib.contextmanager
def atomic_output(path: str) -> Iterator[str]:
    """A temporary path next to ``path``, renamed to ``path`` when the block
    ends normally (or copied into it when it is a device or a FIFO) and
    removed in any case."""
    through = check_target(path)
    temporary = _scratch(path, through)
    try:
        with writing(path):
            yield temporary
            if through:
                _write_through(temporary, path)
            else:
                os.chmod(temporary, 0o666 & ~_umask())
                os.replace(temporary, path)
    finally:
        with contextlib.suppress(OSError):
            os.unlink(temporary)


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
