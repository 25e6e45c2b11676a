"""Warnings about batches whose metrics would mean little, and the warning
class the package emits them (and other notes on its input) as.

The metrics are defined for every batch, but some batches make them
uninformative: fewer than two rows (no pairs, so the pairwise metrics are
0 by definition), rows that cannot be scaled to unit length (all zeros,
values so small that their binary32 squares vanish, or so large that the
squared length overflows binary32), rows holding NaN or infinities, and
exact duplicates (each adds a pair of similarity 1).
:func:`batch_warnings` finds them, in one pass over the rows; the
command-line tool prints them on standard error and computes anyway, and
``quality_report(..., warn=True)`` emits them as :class:`DataWarning`.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, NamedTuple

__all__ = ["DataWarning", "Problems", "batch_warnings", "row_problems"]


class DataWarning(UserWarning):
    """Input the package used as given although what comes out of it may
    mislead: a batch whose metrics mean little, bytes of a word that were
    not UTF-8 and were replaced."""


class Problems(NamedTuple):
    first_duplicate: int  # 1-based row of the first exact repeat, or 0
    duplicates: int  # rows repeating an earlier row exactly
    zero: int  # rows that cannot be normalised because their squares vanish
    overflow: int  # rows whose squared length overflows binary32
    not_finite: int  # rows holding NaN or an infinity


_FLT_MAX = 3.4028234663852886e38
_TINY_SQUARE = 2.0**-150


def _count(number: int, one: str, many: str) -> str:
    return f"{number:,} {one if number == 1 else many}"


def row_problems(data: Any, rows: int) -> Problems:
    """What is wrong with the rows of a batch, counted in one pass."""
    seen: Dict[int, int] = {}  # hash of a row's bytes -> its first index
    duplicates = first_duplicate = 0
    zero = overflow = not_finite = 0
    np: Any
    try:
        import numpy as np
    except ImportError:
        np = None
    if np is not None and isinstance(data, np.ndarray):
        step = max(1, (4 << 20) // max(1, data.shape[1]))
        for start in range(0, rows, step):
            chunk = np.ascontiguousarray(data[start : start + step], dtype=np.float32)
            with np.errstate(over="ignore", under="ignore"):
                squares = np.square(chunk)
            finite = np.isfinite(chunk).all(axis=1)
            not_finite += int((~finite).sum())
            zero += int((~(squares > 0).any(axis=1) & finite).sum())
            lengths = squares.astype(np.float64).sum(axis=1)
            overflow += int(((lengths > _FLT_MAX) & finite).sum())
            for offset in range(chunk.shape[0]):
                raw = chunk[offset].tobytes()
                key = hash(raw)
                earlier = seen.get(key)
                if earlier is None:
                    seen[key] = start + offset
                elif np.ascontiguousarray(data[earlier], dtype=np.float32).tobytes() == raw:
                    duplicates += 1
                    first_duplicate = first_duplicate or start + offset + 1
        return Problems(first_duplicate, duplicates, zero, overflow, not_finite)
    import array

    for index, row in enumerate(data):
        values: Any = array.array("f", row)
        squares = [x * x for x in values]  # exact in double for binary32 values
        if not all(map(math.isfinite, values)):
            not_finite += 1
        # A binary32 square rounds to zero when the exact square is at most
        # half the smallest subnormal, 2**-150.
        elif all(square <= _TINY_SQUARE for square in squares):
            zero += 1
        elif math.fsum(squares) > _FLT_MAX:
            overflow += 1
        raw = values.tobytes()
        key = hash(raw)
        earlier = seen.get(key)
        if earlier is None:
            seen[key] = index
        elif array.array("f", data[earlier]).tobytes() == raw:
            duplicates += 1
            first_duplicate = first_duplicate or index + 1
    return Problems(first_duplicate, duplicates, zero, overflow, not_finite)


def batch_warnings(name: str, data: Any, rows: int) -> List[str]:
    """One line per kind of problem, each naming the file."""
    if rows < 2:
        return [
            f"{name}: only {_count(rows, 'row', 'rows')}: there are no pairs, so isotropy, "
            "distinctiveness and coverage are 0 by definition"
        ]
    first_duplicate, duplicates, zero, overflow, not_finite = row_problems(data, rows)
    notes = []
    if not_finite:
        notes.append(
            f"{name}: {_count(not_finite, 'row holds', 'rows hold')} NaN or infinite "
            "values: the metrics of such a batch mean nothing (coverage can come "
            "out as 1 and the quality score as NaN)"
        )
    if zero:
        notes.append(
            f"{name}: {_count(zero, 'row is', 'rows are')} all zeros (or too small to "
            "normalise in binary32): similarities with them are 0"
        )
    if overflow:
        notes.append(
            f"{name}: {_count(overflow, 'row has', 'rows have')} a squared length that "
            "overflows binary32, so it cannot be normalised: similarities with "
            + ("it" if overflow == 1 else "them")
            + " are meaningless"
        )
    if duplicates:
        notes.append(
            f"{name}: {_count(duplicates, 'row repeats', 'rows repeat')} an earlier row "
            f"exactly (first: row {first_duplicate}); each duplicate adds a pair of "
            "similarity 1"
        )
    return notes
