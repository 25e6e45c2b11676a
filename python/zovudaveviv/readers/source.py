"""Where the bytes of an input come from: a path (gzip-compressed when its
name ends in .gz), or standard input ('-', whose compression is recognised
by its magic number), with a count of the bytes read for progress.

What is not a regular file (a FIFO, a terminal, a device) is refused,
since reading it could block for ever; what can go wrong while reading
becomes one :class:`InputError` line naming the file.
"""

from __future__ import annotations

import contextlib
import gzip
import io
import os
import shutil
import stat
import sys
import tempfile
import zlib
from typing import Any, BinaryIO, Iterator, List, Optional

from .errors import InputError, quote, shown

__all__ = ["BLOCK_BYTES", "Source", "check_regular", "spool", "reading"]

BLOCK_BYTES = 1 << 20


class _Counting(io.RawIOBase):
    """Counts the bytes read from a stream, for progress on reading."""

    def __init__(self, stream: BinaryIO) -> None:
        super().__init__()
        self.stream = stream
        self.count = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        data = self.stream.read(len(buffer))
        size = len(data)
        buffer[:size] = data
        self.count += size
        return size


class Source:
    """An opened input: a buffered binary stream, its display name, its size
    when known (a regular file read uncompressed) and a byte counter."""

    def __init__(self, path: str, gz: bool) -> None:
        self.path = path
        self.name = shown(path)
        self.size: Optional[int] = None
        self.consumed = 0  # bytes known to be read, where the counter cannot see them
        self.gz = gz
        self._owned: List[Any] = []
        raw: BinaryIO
        if path == "-":
            if sys.stdin is None:  # closed when the program started (<&-)
                raise InputError(f"{self.name}: cannot read: standard input is closed")
            raw = sys.stdin.buffer
        else:
            check_regular(path)
            try:
                raw = open(path, "rb")
            except OSError as exc:
                raise InputError(f"{self.name}: cannot read: {exc.strerror or exc}") from None
            self._owned.append(raw)
            self.size = os.fstat(raw.fileno()).st_size
        self.counter = _Counting(raw)
        stream: Any = io.BufferedReader(self.counter, BLOCK_BYTES)
        if not gz and path == "-" and stream.peek(2)[:2] == b"\x1f\x8b":
            gz = True  # compressed standard input is recognised by its magic number
        if gz:
            stream = gzip.GzipFile(fileobj=stream, mode="rb")
            self.gz = True
        self.stream = stream
        self._owned.append(stream)

    @property
    def seekable_file(self) -> bool:
        return self.path != "-" and not self.gz

    def close(self) -> None:
        for handle in reversed(self._owned):
            try:
                handle.close()
            except Exception:  # noqa: BLE001 - closing after an error must not mask it
                pass


def check_regular(path: str) -> None:
    """Refuse what is not a regular file: reading a FIFO, a terminal or a
    device could block for ever.  ``-`` (standard input) is read on purpose
    and is not checked."""
    if path == "-":
        return
    try:
        mode = os.stat(path).st_mode
    except OSError as exc:
        what = "no such file" if isinstance(exc, FileNotFoundError) else (exc.strerror or str(exc))
        raise InputError(f"{shown(path)}: cannot read: {what}") from None
    if stat.S_ISDIR(mode):
        raise InputError(f"{shown(path)}: cannot read: is a directory")
    if not stat.S_ISREG(mode):
        kind = "a FIFO" if stat.S_ISFIFO(mode) else "not a regular file"
        raise InputError(
            f"{shown(path)}: refusing to read {kind} (it could block); "
            "pipe it to standard input and give '-' instead"
        )


def spool(source: Source) -> str:
    """Copy a stream that must be read with random access (a .npz, parquet
    or arrow file from standard input or gzip) into a temporary file."""
    handle, name = tempfile.mkstemp(prefix="zovudaveviv-", suffix=".spool")
    with os.fdopen(handle, "wb") as out:
        shutil.copyfileobj(source.stream, out, BLOCK_BYTES)
    return name


@contextlib.contextmanager
def reading(source: Source) -> Iterator[None]:
    """Turns what can go wrong while reading into one line naming the file,
    and closes the file."""
    name = source.name
    try:
        yield
    except MemoryError:
        raise InputError(f"{name}: not enough memory to read it") from None
    except RecursionError:
        raise InputError(f"{name}: malformed data (nested too deeply)") from None
    except (OSError, EOFError, zlib.error) as exc:
        message = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
        raise InputError(f"{name}: cannot read: {quote(message, 60)[1:-1]}") from None
    finally:
        source.close()
