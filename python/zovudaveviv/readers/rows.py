"""The row checker: every reader hands its rows to it, and it alone decides
what a good batch is (one width for all rows, numbers only, every value
finite once narrowed to binary32) and how a bad row is reported.

Checked rows leave in :class:`Block`s of at most about a quarter million
values, so a reader never holds more than one block of its own.
"""

from __future__ import annotations

import array
import math
from typing import Any, Iterator, List, NamedTuple, Optional, Sequence

from .errors import InputError, not_finite

__all__ = ["Block", "Rows", "finish", "checked_block"]

_BLOCK_VALUES = 1 << 18  # values per block handed on by the row readers


class Block(NamedTuple):
    """Rows as a reader hands them on: ``values`` holds ``rows * width``
    binary32 values row after row, as an ``array('f')`` or as a float32
    numpy array of shape (rows, width); ``first`` is the 1-based number of
    the block's first row in the file."""

    values: Any
    rows: int
    width: int
    first: int
    ids: Optional[List[str]]


class Rows:
    """Collects checked rows into blocks of binary32 values.

    Every row must have the width of the first; every value must be a number
    that stays finite when narrowed to binary32.  Errors name the file and
    the line (text formats) or the row (binary formats).
    """

    def __init__(self, name: str, unit: str, want_ids: bool = False) -> None:
        self.name = name
        self.unit = unit  # "line": "file:3: ..."; "row": "file: row 3: ..."
        self.width = 0
        self.first_where = 0
        self.count = 0
        self.values = array.array("f")
        self.block_rows = 0
        self.block_first = 1
        self.want_ids = want_ids
        self.ids: List[str] = []

    def where(self, number: int) -> str:
        return f":{number}" if self.unit == "line" else f": row {number}"

    def error(self, number: int, message: str) -> InputError:
        return InputError(f"{self.name}{self.where(number)}: {message}")

    def add(
        self,
        number: int,
        row: Sequence[Any],
        ident: Optional[str] = None,
        texts: Optional[Sequence[str]] = None,
    ) -> None:
        """Add one row; ``texts`` are the fields as written, for messages."""
        size = len(row)
        if size != self.width:
            if size == 0:
                raise self.error(number, "empty vector")
            if self.count:
                raise self.error(
                    number,
                    f"row has {size} values, expected {self.width} like "
                    f"{self.unit} {self.first_where}",
                )
            self.width, self.first_where = size, number
        values = self.values
        start = len(values)
        try:
            values.extend(row)
        except OverflowError:
            del values[start:]
            bad = next(x for x in row if isinstance(x, int) and abs(x) > 2**1023)
            digits = len(str(abs(bad)))
            raise self.error(
                number, f"an integer of {digits} digits is too large for binary32"
            ) from None
        if not math.isfinite(sum(values[start:])):
            narrowed = values[start:]
            del values[start:]
            for index, value in enumerate(narrowed):
                if not math.isfinite(value):
                    text = texts[index] if texts is not None else repr(row[index])
                    raise not_finite(self.name, self.where(number), text)
        self.count += 1
        self.block_rows += 1
        if self.want_ids:
            self.ids.append(ident if ident is not None else str(self.count))

    def full(self) -> bool:
        return len(self.values) >= _BLOCK_VALUES

    def take(self) -> Block:
        block = Block(
            self.values,
            self.block_rows,
            self.width,
            self.block_first,
            self.ids if self.want_ids else None,
        )
        self.values = array.array("f")
        self.ids = []
        self.block_first += self.block_rows
        self.block_rows = 0
        return block


def finish(rows: Rows) -> Iterator[Block]:
    if rows.block_rows:
        yield rows.take()
    if not rows.count:
        raise InputError(f"{rows.name}: empty file, no vectors")


def checked_block(np: Any, name: str, chunk: Any, first: int) -> Block:
    with np.errstate(over="ignore", invalid="ignore"):
        narrowed = np.ascontiguousarray(chunk, dtype=np.float32)
    finite = np.isfinite(narrowed)
    if not finite.all():
        row, column = (int(x) for x in np.argwhere(~finite)[0])
        original = chunk[row, column]
        text = (
            repr(float(original))
            if np.isfinite(original) or chunk.dtype.kind == "f"
            else repr(original)
        )
        raise not_finite(name, f": row {first + row}", text)
    return Block(narrowed, narrowed.shape[0], narrowed.shape[1], first, None)
