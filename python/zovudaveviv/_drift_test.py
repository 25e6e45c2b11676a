"""Two-sample drift tests: did the batch change, with a p-value.

``method="mmd"`` is the unbiased squared maximum mean discrepancy between
the two batches with a permutation test; ``method="ks"`` a two-sample
Kolmogorov-Smirnov test on every dimension with a multiple-testing
correction.  The sums run in ``_engine`` on native threads in binary64 in a
fixed order, so the same seed gives the same statistic and p-value bit for
bit on any thread count; this module only turns them into a result.

The permutations are drawn by SplitMix64 seeded with ``seed``; every
permutation is a Fisher-Yates shuffle of the pooled row indices ``0 ..
N-1`` (baseline rows first) that starts from the identity, for ``i`` from
``N-1`` down to 1 swapping positions ``i`` and ``(next() * (i + 1)) >> 64``;
its first ``len(baseline)`` entries form the baseline group.
"""

from __future__ import annotations

import dataclasses
from typing import Iterator, List, Optional, Sequence, SupportsIndex, Tuple, cast

from . import _engine
from ._progress import progress_callback
from .api import Batch, Progress, SequenceLike, Vector, _batch, _takes_threads, _threads

__all__ = ["DriftTest", "draw_permutations", "drift_test", "splitmix64"]

_METHODS = ("mmd", "ks")
_CORRECTIONS = ("fdr", "bonferroni")


@dataclasses.dataclass(frozen=True)
class DriftTest:
    """The result of :func:`drift_test`.

    ``statistic`` is the unbiased squared MMD (``mmd``) or the largest
    Kolmogorov-Smirnov D over the dimensions (``ks``); ``p_value`` is the
    permutation p-value ``(1 + #{null >= statistic}) / (permutations + 1)``
    (``mmd``) or the smallest corrected p-value of a dimension (``ks``), so
    ``drifted`` (``p_value < alpha``) answers "did it change?" either way.
    ``null`` holds the permutation statistics in drawing order (``mmd``);
    ``dimension_statistics``, ``dimension_p_values`` and
    ``adjusted_p_values`` one value per dimension (``ks``), and
    ``share_drifted`` the share of dimensions whose corrected p-value is
    below ``alpha``.
    """

    method: str
    statistic: float
    p_value: float
    alpha: float
    baseline_rows: int
    current_rows: int
    permutations: int = 0
    seed: int = 0
    kernel: Optional[str] = None
    bandwidth: Optional[float] = None
    null: Tuple[float, ...] = ()
    correction: Optional[str] = None
    dimension_statistics: Tuple[float, ...] = ()
    dimension_p_values: Tuple[float, ...] = ()
    adjusted_p_values: Tuple[float, ...] = ()
    share_drifted: Optional[float] = None

    @property
    def drifted(self) -> bool:
        """Whether the test rejects "no change" at ``alpha``."""
        return self.p_value < self.alpha


def _adjusted(p_values: Sequence[float], correction: str) -> List[float]:
    """Benjamini-Hochberg (``fdr``) or Bonferroni adjusted p-values, in
    binary64: ``min over k >= rank of p_(k) * m / k`` capped at 1."""
    count = len(p_values)
    if correction == "bonferroni":
        return [min(1.0, p * count) for p in p_values]
    order = sorted(range(count), key=lambda i: (p_values[i], i))
    adjusted = [1.0] * count
    running = 1.0
    for rank in range(count, 0, -1):
        i = order[rank - 1]
        running = min(running, p_values[i] * count / rank)
        adjusted[i] = running
    return adjusted


def draw_permutations(rows: int, baseline_rows: int, count: int, seed: int = 0) -> List[List[int]]:
    """The ``count`` permutations :func:`drift_test` draws for ``rows``
    pooled rows, in pure Python (for checking another implementation):
    each a list of pooled row indices whose first ``baseline_rows`` are the
    baseline group."""
    del baseline_rows  # the split point does not enter the shuffle
    stream = splitmix64(seed)
    drawn = []
    for _ in range(count):
        order = list(range(rows))
        for i in range(rows - 1, 0, -1):
            j = (next(stream) * (i + 1)) >> 64
            order[i], order[j] = order[j], order[i]
        drawn.append(order)
    return drawn


def splitmix64(seed: int) -> Iterator[int]:
    """The values of the SplitMix64 stream seeded with ``seed``, in drawing
    order, in pure Python: the one stream every seeded test of the package
    draws from (natively), for checking another implementation."""
    mask = (1 << 64) - 1
    state = seed & mask
    while True:
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        yield z ^ (z >> 31)


def check_options(method: str, correction: str, alpha: float) -> float:
    """``alpha`` as a float, once the options of a test are known good."""
    if method not in _METHODS:
        raise ValueError(f"method must be 'mmd' or 'ks', not {method!r}")
    if correction not in _CORRECTIONS:
        raise ValueError(f"correction must be 'fdr' or 'bonferroni', not {correction!r}")
    alpha = float(alpha)
    if not 0.0 < alpha < 1.0:
        raise ValueError(f"alpha must be between 0 and 1, got {alpha}")
    return alpha


def _rows(batch: Batch) -> int:
    return len(cast(SequenceLike[Vector], batch))


@_takes_threads
def drift_test(
    baseline: Batch,
    current: Batch,
    *,
    method: str = "mmd",
    kernel: str = "rbf",
    bandwidth: Optional[float] = None,
    permutations: SupportsIndex = 1000,
    seed: SupportsIndex = 0,
    alpha: float = 0.05,
    correction: str = "fdr",
    threads: Optional[SupportsIndex] = None,
    progress: Optional[Progress] = None,
) -> DriftTest:
    """Test whether ``current`` comes from the same distribution as ``baseline``.

    ``method="mmd"``: the unbiased squared maximum mean discrepancy with a
    Gaussian kernel ``exp(-|x - y|**2 / (2 * bandwidth**2))`` (``kernel="rbf"``;
    ``bandwidth`` by the median heuristic over the pooled rows when None) or
    the cosine kernel (``kernel="cosine"``), and a permutation test with
    ``permutations`` permutations drawn from ``seed``.  The n x n kernel
    matrix is never held: the kernel values of each block of rows are summed
    for all permutations at once, in binary64 in a fixed order, so the
    result is the same bits on any thread count.

    ``method="ks"``: a two-sample Kolmogorov-Smirnov test on every dimension
    (exact p-values up to 10 000 rows a side, Kolmogorov's limiting
    distribution above), corrected by Benjamini-Hochberg (``correction="fdr"``)
    or Bonferroni; ``share_drifted`` is the share of dimensions whose
    corrected p-value is below ``alpha``.

    ``progress`` is a :data:`Progress`, called as ``progress(done, total)``
    (pairs for ``mmd``, dimensions for ``ks``).

    >>> import zovudaveviv as zv
    >>> same = zv.drift_test([[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]], [[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]], permutations=99)
    >>> same.p_value > 0.05
    True
    """
    alpha = check_options(method, correction, alpha)
    count = _threads(threads)
    baseline, current = _batch(baseline, "baseline"), _batch(current, "current")
    if method == "ks":
        statistics, p_values = _engine.ks_test(
            baseline, current, count, progress_callback(progress)
        )
        return _ks_result(statistics, p_values, _rows(baseline), _rows(current), alpha, correction)
    m, n = _rows(baseline), _rows(current)
    if kernel == "rbf" and bandwidth is None and m and n:
        bandwidth = _engine.mmd_bandwidth(baseline, current)
    sums = _engine.mmd_block_sums(
        baseline,
        current,
        kernel,
        bandwidth,
        permutations,
        seed,
        0,
        None,
        count,
        progress_callback(progress),
    )
    values, used = _engine.mmd_finish(sums, m, n, permutations, bandwidth or 0.0)
    return _mmd_result(values, used, kernel, int(seed), alpha, m, n)


def _mmd_result(
    values: Sequence[float], used: float, kernel: str, seed: int, alpha: float, m: int, n: int
) -> DriftTest:
    observed = values[0]
    null = tuple(values[1:])
    above = sum(1 for value in null if value >= observed)
    return DriftTest(
        method="mmd",
        statistic=observed,
        p_value=(1 + above) / (len(null) + 1),
        alpha=alpha,
        baseline_rows=m,
        current_rows=n,
        permutations=len(null),
        seed=seed,
        kernel=kernel,
        bandwidth=used if kernel == "rbf" else None,
        null=null,
    )


def _ks_result(
    statistics: Sequence[float],
    p_values: Sequence[float],
    m: int,
    n: int,
    alpha: float,
    correction: str,
) -> DriftTest:
    adjusted = _adjusted(p_values, correction)
    width = len(statistics)
    return DriftTest(
        method="ks",
        statistic=max(statistics, default=0.0),
        p_value=min(adjusted, default=1.0),
        alpha=alpha,
        baseline_rows=m,
        current_rows=n,
        correction=correction,
        dimension_statistics=tuple(statistics),
        dimension_p_values=tuple(p_values),
        adjusted_p_values=tuple(adjusted),
        share_drifted=sum(1 for p in adjusted if p < alpha) / width if width else 0.0,
    )
