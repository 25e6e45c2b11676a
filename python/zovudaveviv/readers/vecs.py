"""The ANN-benchmark formats fvecs, bvecs and ivecs: per vector a
little-endian int32 width, then that many float32, uint8 or int32 values."""

from __future__ import annotations

import array
import struct
import sys
from typing import Iterator

from .rows import Block, Rows, finish
from .source import Source

__all__ = ["read_vecs"]


def read_vecs(source: Source, kind: str) -> Iterator[Block]:
    # Per vector: a little-endian int32 width d, then d values (float32,
    # uint8 or int32).
    stream, name = source.stream, source.name
    code, size = {"fvecs": ("f", 4), "bvecs": ("B", 1), "ivecs": ("i", 4)}[kind]
    rows = Rows(name, "row")
    number = 0
    while True:
        head = stream.read(4)
        if not head:
            break
        number += 1
        if len(head) < 4:
            raise rows.error(number, "file ends inside the width of the vector")
        (width,) = struct.unpack("<i", head)
        if width <= 0 or width > 1 << 24:
            raise rows.error(number, f"width {width} is not a plausible vector width")
        if rows.count and width != rows.width:
            raise rows.error(
                number, f"row has {width} values, expected {rows.width} like row {rows.first_where}"
            )
        raw = stream.read(width * size)
        if len(raw) < width * size:
            raise rows.error(
                number, f"file ends inside the vector ({len(raw)} of {width * size} bytes)"
            )
        values = array.array(code)
        values.frombytes(raw)
        if sys.byteorder != "little" and size > 1:
            values.byteswap()
        rows.add(number, values if code == "f" else array.array("f", values))
        if rows.full():
            yield rows.take()
    yield from finish(rows)
