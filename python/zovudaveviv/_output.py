"""Files the command-line tool writes, never half-written: each is built
under a temporary name in the target's directory and renamed into place
only when complete, so a failure or an interrupt leaves the target as it
was.

The int8 file of ``quantize`` is an ordinary ``.npz`` (a zip of ``.npy``
members, readable by ``numpy.load`` alone):

- ``codes``: int8, shape (rows, dimensions);
- ``scales``, ``offsets``: float32, shape (rows,); value j of row i stands
  for ``offsets[i] + scales[i] * codes[i, j]`` (each step rounded to
  binary32);
- ``format_version``: int64 scalar, currently 1;
- ``ids`` (when the input had ids, such as word2vec words): unicode strings,
  shape (rows,).

Members are written as the rows stream in (each ``.npy`` with its shape
filled in at the end), so a file larger than memory can be quantized.
"""
from __future__ import annotations

import contextlib
import os
import shutil
import struct
import tempfile
import zipfile
from typing import Any, BinaryIO, Iterator, List, Optional, Tuple

__all__ = ["atomic_output", "NpyStream", "QuantizedWriter"]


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


class QuantizedWriter:
    """Writes the int8 ``.npz`` described in this module's docstring."""

    VERSION = 1

    def __init__(self, path: str, width: int) -> None:
        self.path = path
        directory = os.path.dirname(os.path.abspath(path))
        self.scratch = tempfile.mkdtemp(prefix=".zovudaveviv-", dir=directory)
        self.members = {
            "codes": NpyStream(os.path.join(self.scratch, "codes.npy"), "|i1", width),
            "scales": NpyStream(os.path.join(self.scratch, "scales.npy"), "<f4", None),
            "offsets": NpyStream(os.path.join(self.scratch, "offsets.npy"), "<f4", None),
        }
        self.ids: Optional[List[str]] = []

    @property
    def rows(self) -> int:
        return self.members["codes"].rows

    def write(self, codes: Any, scales: Any, offsets: Any, ids: Optional[List[str]]) -> None:
        import numpy as np

        self.members["codes"].write(np.ascontiguousarray(codes, dtype=np.int8))
        self.members["scales"].write(np.ascontiguousarray(scales, dtype="<f4"))
        self.members["offsets"].write(np.ascontiguousarray(offsets, dtype="<f4"))
        if ids is None:
            self.ids = None
        elif self.ids is not None:
            self.ids.extend(ids)

    def commit(self) -> None:
        import numpy as np

        for member in self.members.values():
            member.close()
        write_array: Any = np.lib.format.write_array  # untyped in some numpy releases
        extra = {"format_version": np.array(self.VERSION, dtype=np.int64)}
        if self.ids:
            extra["ids"] = np.array(self.ids, dtype=str)
        with atomic_output(self.path) as temporary:
            with zipfile.ZipFile(temporary, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
                for name, member in self.members.items():
                    archive.write(member.path, name + ".npy")
                for name, value in extra.items():
                    with archive.open(name + ".npy", "w", force_zip64=True) as out:
                        write_array(out, value, allow_pickle=False)

    def close(self) -> None:
        for member in self.members.values():
            if not member.handle.closed:
                member.handle.close()
        shutil.rmtree(self.scratch, ignore_errors=True)
