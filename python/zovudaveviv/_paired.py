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

This is computed with numpy (double precision, then similarities rounded to
binary32 before neighbours are ranked, so that differences far below
binary32 resolution cannot reorder them); equal similarities rank by row
index, so results are deterministic.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Dict, Optional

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


def _chosen(np: Any, sims: Any, k: int) -> Any:
    """Boolean mask of each row's k largest entries; equal values are
    taken in index order."""
    kth = -np.partition(-sims, k - 1, axis=1)[:, k - 1]
    above = sims > kth[:, None]
    tied = sims == kth[:, None]
    need = k - above.sum(axis=1)
    order = np.cumsum(tied, axis=1, dtype=np.int32)
    return above | (tied & (order <= need[:, None]))


def paired_drift(
    baseline: Any, current: Any, *, neighbours: int = 10, progress: Optional[Progress] = None
) -> PairedDrift:
    """Compare two batches of the same items, row by row (needs numpy).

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
        shared = np.empty(rows, dtype=np.int64)
        step = max(1, (1 << 22) // rows)
        for start in range(0, rows, step):
            stop = min(rows, start + step)
            index = np.arange(stop - start)
            masks = []
            for unit in (before, after):
                sims = (unit[start:stop] @ unit.T).astype(np.float32)
                sims[index, index + start] = -np.inf  # a row is not its own neighbour
                masks.append(_chosen(np, sims, k))
            shared[start:stop] = (masks[0] & masks[1]).sum(axis=1)
            if report is not None:
                report(stop, rows)
        overlap = math.fsum((shared / k).tolist()) / rows
    return PairedDrift(rows, max(k, 0), mean, quantiles, overlap)
