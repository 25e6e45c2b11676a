"""The int8 file of ``quantize``: its format version, its writer and its
reader, in one place so that the two cannot drift apart.

The file is an ordinary ``.npz`` (a zip of ``.npy`` members, readable by
``numpy.load`` alone):

- ``codes``: int8, shape (rows, dimensions);
- ``scales``, ``offsets``: float32, shape (rows,); value j of row i stands
  for ``offsets[i] + scales[i] * codes[i, j]`` (each step rounded to
  binary32);
- ``format_version``: int64 scalar, :data:`VERSION`;
- ``ids`` (when the input had ids, such as word2vec words): unicode strings,
  shape (rows,).

Members are written as the rows stream in (each ``.npy`` with its shape
filled in at the end), so a file larger than memory can be quantized, and
the file appears under its name only when complete.  Both sides need numpy.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import zipfile
from typing import Any, Dict, Iterator, List, Optional, Tuple

from ._extras import need
from ._output import NpyStream, atomic_output, check_target
from .readers.errors import InputError, quote, shown
from .readers.npy_header import read_npy_header
from .readers.source import check_regular

__all__ = ["VERSION", "QuantizedWriter", "QuantizedFile", "open_quantized"]

VERSION = 1
"""Version of the layout above; the reader refuses any other."""


class QuantizedWriter:
    """Writes the int8 ``.npz`` described in this module's docstring."""

    def __init__(self, path: str, width: int) -> None:
        self.path = path
        # Beside the target, where the rename will go; a device's directory
        # (/dev) is no place for scratch files.
        if check_target(path):
            directory = tempfile.gettempdir()
        else:
            directory = os.path.dirname(os.path.abspath(path))
        try:
            self.scratch = tempfile.mkdtemp(prefix=".zovudaveviv-", dir=directory)
        except OSError as exc:
            raise InputError(f"{shown(path)}: cannot write: {exc.strerror or exc}") from None
        self.members: Dict[str, NpyStream] = {}
        try:
            for member, descr, columns in (
                ("codes", "|i1", width),
                ("scales", "<f4", None),
                ("offsets", "<f4", None),
            ):
                where = os.path.join(self.scratch, member + ".npy")
                self.members[member] = NpyStream(where, descr, columns)
        except BaseException:
            self.close()
            raise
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

    def commit(self) -> int:
        """Writes the file; returns its size in bytes."""
        import numpy as np

        for member in self.members.values():
            member.close()
        write_array: Any = np.lib.format.write_array  # untyped in some numpy releases
        extra = {"format_version": np.array(VERSION, dtype=np.int64)}
        if self.ids:
            extra["ids"] = np.array(self.ids, dtype=str)
        with atomic_output(self.path) as temporary:
            with zipfile.ZipFile(temporary, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
                for name, member in self.members.items():
                    archive.write(member.path, name + ".npy")
                for name, value in extra.items():
                    with archive.open(name + ".npy", "w", force_zip64=True) as out:
                        write_array(out, value, allow_pickle=False)
            size = os.path.getsize(temporary)
        return size

    def close(self) -> None:
        for member in self.members.values():
            if not member.handle.closed:
                member.handle.close()
        shutil.rmtree(self.scratch, ignore_errors=True)


class QuantizedFile:
    """The members of an int8 file written by ``quantize``, opened for
    streaming: the headers are checked; :meth:`chunks` yields (codes,
    scales, offsets) of consecutive rows."""

    def __init__(self, np: Any, archive: Any, name: str) -> None:
        self.np, self.archive, self.name = np, archive, name
        names = set(archive.namelist())
        try:
            with archive.open("format_version.npy") as member:
                version = np.lib.format.read_array(member, allow_pickle=False)
        except (KeyError, ValueError) as exc:
            raise InputError(
                f"{name}: not an int8 file of 'quantize' ({quote(str(exc), 60)[1:-1]})"
            ) from None
        if version.shape != () or version.dtype.kind not in "iu" or int(version) != VERSION:
            raise InputError(
                f"{name}: int8 file of format version {quote(str(version.tolist()), 20)}, "
                f"this version reads version {VERSION}"
            )
        for member in ("codes.npy", "scales.npy", "offsets.npy"):
            if member not in names:
                raise InputError(f"{name}: int8 file without its {member[:-4]!r} array")
        self.streams = [
            archive.open(member) for member in ("codes.npy", "scales.npy", "offsets.npy")
        ]
        shapes = []
        for member, stream, kind in zip(
            ("codes", "scales", "offsets"), self.streams, ("i1", "f4", "f4")
        ):
            shape, fortran, dtype = read_npy_header(np, stream, f"{name} ({member})")
            if dtype != np.dtype(kind) or fortran:
                got = f"a Fortran-ordered {dtype} array" if fortran else str(dtype)
                raise InputError(
                    f"{name}: {member} must be a C-ordered {np.dtype(kind)} array, got {got}"
                )
            shapes.append(tuple(int(x) for x in shape))
        codes, scales, offsets = shapes
        if len(codes) != 2 or scales != codes[:1] or offsets != codes[:1]:
            raise InputError(
                f"{name}: codes of shape {codes} need scales and offsets of shape {codes[:1]}, "
                f"got {scales} and {offsets}"
            )
        self.rows, self.width = codes
        self.ids: Optional[List[str]] = None
        if "ids.npy" in names:
            try:
                with archive.open("ids.npy") as member:
                    ids = np.lib.format.read_array(member, allow_pickle=False)
            except ValueError as exc:
                # An object array among them: never unpickled.
                raise InputError(
                    f"{name}: ids must be {self.rows} strings ({quote(str(exc), 60)[1:-1]})"
                ) from None
            if ids.shape != (self.rows,) or ids.dtype.kind != "U":
                raise InputError(f"{name}: ids must be {self.rows} strings")
            self.ids = ids.tolist()

    def chunks(self, rows_per_chunk: int) -> Iterator[Tuple[Any, Any, Any, int]]:
        np = self.np
        codes, scales, offsets = self.streams
        done = 0
        while done < self.rows:
            take = min(rows_per_chunk, self.rows - done)
            parts = []
            for stream, dtype, per_row in (
                (codes, np.int8, self.width),
                (scales, np.float32, 1),
                (offsets, np.float32, 1),
            ):
                size = take * per_row * np.dtype(dtype).itemsize
                raw = stream.read(size)
                if len(raw) < size:
                    raise InputError(f"{self.name}: file ends after {done} of {self.rows} rows")
                parts.append(np.frombuffer(raw, dtype=dtype))
            yield parts[0].reshape(take, self.width), parts[1], parts[2], done + 1
            done += take

    def close(self) -> None:
        for stream in self.streams:
            stream.close()
        self.archive.close()


def open_quantized(path: str) -> QuantizedFile:
    """Open an int8 ``.npz`` written by ``quantize`` (numpy needed)."""
    name = shown(path)
    np = need("numpy", f"{name}: reading .npz files", InputError)

    check_regular(path)
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError, EOFError) as exc:
        raise InputError(
            f"{name}: not a readable .npz archive ({quote(str(exc), 60)[1:-1]})"
        ) from None
    try:
        return QuantizedFile(np, archive, name)
    except BaseException:
        archive.close()
        raise
