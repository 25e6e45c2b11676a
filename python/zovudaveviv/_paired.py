"""Paired drift: two batches of the same items, row i of one and row i of
the other embedding the same item (the same words or documents embedded by
two models, or by one model before and after retraining).

Summary drift compares the quality metrics of two batches and cannot see a
model whose space was rotated or retrained: both batches can be equally
well spread while the same item lands somewhere else entirely.  Paired
drift compares the items themselves: the cosine between row i of the
baseline and row i of the current batch (meaningful when both models share
a space), and how many of each row's nearest neighbours stay its
neighbours (meaningful even across unrelated spaces and widths).

The row cosines are computed with numpy in double precision.  The
neighbours come from :func:`zovudaveviv.search` on each batch (cosine,
binary32, exact, on all cores): equal similarities rank by row index, so
results are deterministic and the same for any thread count.  They agree
with neighbours ranked in double precision except where two similarities
of a row lie within binary32 rounding of each other (a near-tie), where
either may be taken.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Callable, Dict, Optional

from . import api
from ._extras import need
from ._progress import Progress, progress_callback

__all__ = ["PairedDrift", "paired_drift", "row_cosines"]

QUANTILES = {
    "min": 0.0,
    "p05": 0.05,
    "p25": 0.25,
    "median": 0.5,
    "p75": 0.75,
    "p95": 0.95,
    "max": 1.0,
}


@dataclasses.dataclass(frozen=True)
class PairedDrift:
    """What moved between two batches of the same rows in the same order.

    ``mean_cosine`` and ``cosine_quantiles`` (keys "min", "p05", "p25",
    "median", "p75", "p95", "max") describe the cosine similarity between
    row i of the baseline and row i of the current batch; they are ``None``
    when the two batches differ in width.  ``neighbour_overlap`` is the mean
    over rows of the share of a row's ``neighbours`` nearest neighbours (by
    cosine, the row itself excluded) in the baseline that are also among its
    nearest neighbours in the current batch: 1.0 when every neighbourhood is
    kept, about neighbours / rows for unrelated spaces; ``None`` for a
    single row.
    """

    rows: int
    neighbours: int
    mean_cosine: Optional[float]
    cosine_quantiles: Optional[Dict[str, float]]
    neighbour_overlap: Optional[float]


def _unit_rows(np: Any, batch: Any, what: str) -> Any:
    values = np.asarray(batch, dtype=np.float64)
    if values.ndim != 2 or values.shape[0] == 0 or values.shape[1] == 0:
        raise ValueError(
            f"{what} must be a non-empty batch of rows of equal width, got shape {values.shape}"
        )
    if not np.isfinite(values).all():
        raise ValueError(f"{what} holds values that are not finite")
    norms = np.sqrt(np.einsum("ij,ij->i", values, values))
    norms[norms == 0.0] = 1.0  # a zero row stays zero: similarity 0 to everything
    return values / norms[:, None]


def _row_cosines(np: Any, before: Any, after: Any) -> Any:
    return np.einsum("ij,ij->i", before, after)


def row_cosines(baseline: Any, current: Any) -> Any:
    """The cosine between row i of ``baseline`` and row i of ``current``,
    for every row (double precision; needs numpy), as ``paired_drift``
    summarises them."""
    np = need("numpy", "row_cosines")
    return _row_cosines(
        np, _unit_rows(np, baseline, "baseline"), _unit_rows(np, current, "current")
    )


def _neighbours(
    np: Any,
    batch: Any,
    k: int,
    threads: Optional[int],
    progress: Optional[Callable[[int, int], object]],
) -> Any:
    """Each row's k nearest other rows, shape (rows, k): the best k + 1 of
    the search less the row itself (or, when it is not among them, less the
    last)."""
    rows = len(batch)
    found = api.search(batch, batch, k + 1, metric="cosine", threads=threads, progress=progress).ids
    own = found == np.arange(rows)[:, None]
    drop = np.where(own.any(axis=1), own.argmax(axis=1), k)
    keep = np.ones(found.shape, dtype=bool)
    keep[np.arange(rows), drop] = False
    return found[keep].reshape(rows, k)


def _shared(np: Any, first: Any, second: Any) -> Any:
    """How many of each row's ids in ``first`` are also in ``second``."""
    rows, k = first.shape
    shared = np.empty(rows, dtype=np.int64)
    step = max(1, (1 << 22) // (k * k))
    for start in range(0, rows, step):
        a, b = first[start : start + step], second[start : start + step]
        shared[start : start + step] = (a[:, :, None] == b[:, None, :]).any(axis=2).sum(axis=1)
    return shared


def paired_drift(
    baseline: Any,
    current: Any,
    *,
    neighbours: int = 10,
    progress: Optional[Progress] = None,
    threads: Optional[int] = None,
) -> PairedDrift:
    """Compare two batches of the same items, row by row (needs numpy).

    ``threads`` is the thread count of the neighbour searches (see
    :func:`zovudaveviv.search`); no count changes a figure.

    >>> base = [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]
    >>> paired_drift(base, base, neighbours=1).mean_cosine
    1.0
    >>> paired_drift(base, [[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]], neighbours=1).neighbour_overlap
    0.0
    """
    np = need("numpy", "paired_drift")
    report = progress_callback(progress)
    if isinstance(neighbours, bool) or not isinstance(neighbours, int) or neighbours < 1:
        raise ValueError(f"neighbours must be a positive integer, got {neighbours!r}")
    before = _unit_rows(np, baseline, "baseline")
    after = _unit_rows(np, current, "current")
    rows = before.shape[0]
    if after.shape[0] != rows:
        raise ValueError(
            f"the batches must hold the same rows: baseline has {rows}, current {after.shape[0]}"
        )
    mean: Optional[float] = None
    quantiles: Optional[Dict[str, float]] = None
    if before.shape[1] == after.shape[1]:
        cosines = _row_cosines(np, before, after)
        mean = math.fsum(cosines.tolist()) / rows
        points = np.quantile(cosines, list(QUANTILES.values()))
        quantiles = {key: float(value) for key, value in zip(QUANTILES, points)}
    k = min(neighbours, rows - 1)
    overlap: Optional[float] = None
    if k >= 1:
        found = []
        for step, values in enumerate((baseline, current)):

            def seen(done: int, total: int, step: int = step) -> None:
                # Rows of both searches, as the neighbours of the rows done.
                assert report is not None
                report((step * total + done) * rows // (2 * total or 1), rows)

            batch = np.ascontiguousarray(np.asarray(values, dtype=np.float32))
            found.append(_neighbours(np, batch, k, threads, seen if report is not None else None))
        if report is not None:
            report(rows, rows)
        overlap = math.fsum((_shared(np, *found) / k).tolist()) / rows
    return PairedDrift(rows, max(k, 0), mean, quantiles, overlap)
