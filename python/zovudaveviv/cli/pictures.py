"""Pictures of a batch for the command-line tool: the distribution of pair
similarities (as text, or drawn with matplotlib) and the per-dimension
variance profile.

These are descriptive and approximate: similarities are computed in double
precision by numpy (or plain Python without numpy), and when a batch has
more pairs than ``MAX_PAIRS`` a seeded random sample of pairs stands for
them.  The metrics shown next to them are the exact ones.
"""

from __future__ import annotations

import importlib
import math
import random
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

__all__ = [
    "MAX_PAIRS",
    "Similarities",
    "pair_similarities",
    "histogram",
    "text_histogram",
    "variance_profile",
    "plot",
]

MAX_PAIRS = 200_000
_PLAIN_MAX_PAIRS = 5_000  # without numpy, pairs are summed in Python
BINS = 20


class Similarities(NamedTuple):
    values: List[float]  # cosine similarity of each pair taken
    pairs: int  # pairs of the batch
    sampled: bool  # whether ``values`` is a random sample of them


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        return None
    return numpy


def _pairs(rows: int, limit: int, seed: int) -> Optional[List[Tuple[int, int]]]:
    """Random pairs i < j, or None when all pairs fit under ``limit``."""
    total = rows * (rows - 1) // 2
    if total <= limit:
        return None
    rng = random.Random(seed)
    taken = []
    for _ in range(limit):
        i = rng.randrange(rows)
        j = rng.randrange(rows - 1)
        j += j >= i
        taken.append((min(i, j), max(i, j)))
    return taken


def pair_similarities(data: Any, rows: int, seed: int = 0) -> Similarities:
    total = rows * (rows - 1) // 2
    np = _numpy()
    if np is None:
        unit = []
        for row in data:
            norm = math.sqrt(math.fsum(x * x for x in row)) or 1.0
            unit.append([x / norm for x in row])
        chosen = _pairs(rows, _PLAIN_MAX_PAIRS, seed)
        if chosen is None:
            chosen = [(i, j) for i in range(rows) for j in range(i + 1, rows)]
        values = [math.fsum(a * b for a, b in zip(unit[i], unit[j])) for i, j in chosen]
        return Similarities(values, total, len(values) < total)
    values64 = np.asarray(data, dtype=np.float64)
    norms = np.sqrt(np.einsum("ij,ij->i", values64, values64))
    norms[norms == 0.0] = 1.0
    unit = values64 / norms[:, None]
    chosen = _pairs(rows, MAX_PAIRS, seed)
    if chosen is None:
        parts = [unit[i + 1 :] @ unit[i] for i in range(rows - 1)]
        sims = np.concatenate(parts) if parts else np.empty(0)
    else:
        index = np.array(chosen, dtype=np.int64).reshape(-1, 2)
        sims = np.einsum("ij,ij->i", unit[index[:, 0]], unit[index[:, 1]])
    return Similarities(np.clip(sims, -1.0, 1.0).tolist(), total, chosen is not None)


def histogram(values: Sequence[float], bins: int = BINS) -> Dict[str, List[Any]]:
    """Counts of ``values`` in ``bins`` equal bins over [-1, 1]."""
    counts = [0] * bins
    for value in values:
        index = int((value + 1.0) / 2.0 * bins)
        counts[min(bins - 1, max(0, index))] += 1
    edges = [round(-1.0 + 2.0 * i / bins, 10) for i in range(bins + 1)]
    return {"edges": edges, "counts": counts}


def text_histogram(similarities: Similarities, title: str, width: int = 40) -> str:
    table = histogram(similarities.values)
    counts, edges = table["counts"], table["edges"]
    most = max(counts) or 1
    taken = len(similarities.values)
    what = (
        f"a sample of {taken} of {similarities.pairs} pairs"
        if similarities.sampled
        else f"all {similarities.pairs} pairs"
    )
    lines = [f"{title}: cosine similarity of {what}"]
    for low, high, count in zip(edges, edges[1:], counts):
        bar = "#" * max(1 if count else 0, round(width * count / most))
        lines.append(f"  [{low:+.1f}, {high:+.1f}) {count:>8}  {bar}".rstrip())
    return "\n".join(lines)


def variance_profile(data: Any, rows: int) -> List[float]:
    """The population variance of each dimension (double precision)."""
    np = _numpy()
    if np is None:
        columns = list(zip(*data))
        out = []
        for column in columns:
            mean = math.fsum(column) / rows
            out.append(math.fsum((x - mean) ** 2 for x in column) / rows)
        return out
    values = np.asarray(data, dtype=np.float64)
    profile: List[float] = values.var(axis=0).tolist()
    return profile


def _test_panel(axes: Any, test: Any) -> None:
    """The null distribution of an MMD test with the observed statistic
    marked, or the p-value of every dimension of a KS test with alpha."""
    if test.method == "mmd":
        axes.hist(test.null, bins=40, color="0.6", label=f"{test.permutations} permutations")
        axes.axvline(test.statistic, color="C3", label=f"observed (p = {test.p_value:.3g})")
        axes.set_title("squared MMD: permutation null")
        axes.set_xlabel("squared MMD")
        axes.set_ylabel("permutations")
    else:
        dims = range(1, len(test.dimension_p_values) + 1)
        axes.scatter(dims, test.dimension_p_values, s=8, color="0.5", label="p-value")
        axes.scatter(
            dims, test.adjusted_p_values, s=8, color="C0", label=f"{test.correction}-corrected"
        )
        axes.axhline(test.alpha, color="C3", label=f"alpha {test.alpha:g}")
        positive = [p for p in test.dimension_p_values if p > 0]
        if positive:
            axes.set_yscale("log")
            axes.set_ylim(min(min(positive), test.alpha) / 2, 1.5)
        axes.set_title(f"KS per dimension: {test.share_drifted:.0%} drifted")
        axes.set_xlabel("dimension")
        axes.set_ylabel("p-value")
    axes.legend(fontsize=8)


def plot(
    path: str,
    batches: Sequence[Dict[str, Any]],
    metrics_text: str,
    title: str = "",
    paired: Optional[Sequence[float]] = None,
    test: Any = None,
) -> None:
    """Draw the histogram(s) of pair similarities, the sorted variance
    profile(s) and, for paired batches, the histogram of the cosines of
    row i with row i into a PNG at ``path``, the metric values in a box of
    the first panel; with a ``test`` (a :class:`~zovudaveviv.DriftTest`), a
    last panel shows its null distribution or its per-dimension p-values.
    Several batches are drawn as step outlines, so that each colour of the
    legend is the line shown.  Written to a temporary file first and
    renamed, so no half-written picture is left.

    Each batch is a dict with "label", "similarities" (a :class:`Similarities`)
    and "variances".
    """
    matplotlib = importlib.import_module("matplotlib")
    matplotlib.use("Agg")  # draw into files only, whatever the display
    plt = importlib.import_module("matplotlib.pyplot")

    panels = 2 + (paired is not None) + (test is not None)
    figure, axes = plt.subplots(1, panels, figsize=(5.2 * panels, 4.2), layout="constrained")
    left, middle = axes[0], axes[1]
    if test is not None:
        _test_panel(axes[-1], test)
    edges = histogram([])["edges"]
    several = len(batches) > 1
    for batch in batches:
        sims: Similarities = batch["similarities"]
        # One row has no pairs: a density of nothing would divide by zero.
        has_pairs = len(sims.values) > 0
        if several:
            left.hist(
                sims.values,
                bins=edges,
                histtype="step",
                linewidth=1.6,
                label=batch["label"],
                density=has_pairs,
            )
        else:
            left.hist(sims.values, bins=edges, alpha=0.7, label=batch["label"], density=has_pairs)
        profile = sorted(batch["variances"], reverse=True)
        middle.plot(range(1, len(profile) + 1), profile, label=batch["label"])
    sampled = any(batch["similarities"].sampled for batch in batches)
    left.set_title("pair cosine similarity" + (" (sampled pairs)" if sampled else ""))
    left.set_xlabel("cosine similarity")
    left.set_ylabel("density")
    left.set_xlim(-1, 1)
    # Head room above the bars for the box of metrics.
    left.set_ylim(0, left.get_ylim()[1] * (1.2 + 0.08 * (metrics_text.count("\n") + 1)))
    left.text(
        0.02,
        0.98,
        metrics_text,
        transform=left.transAxes,
        va="top",
        ha="left",
        family="monospace",
        fontsize=7.5,
        bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.8, "edgecolor": "0.8"},
    )
    middle.set_title("variance per dimension, largest first")
    middle.set_xlabel("dimension (sorted)")
    middle.set_ylabel("variance")
    if all(v > 0 for batch in batches for v in batch["variances"]):
        middle.set_yscale("log")
    if several:
        left.legend(loc="upper right")
        middle.legend()
    if paired is not None:
        right = axes[2]
        right.hist(list(paired), bins=edges, histtype="step", linewidth=1.6, color="C2")
        right.set_title("cosine of row i, baseline with current")
        right.set_xlabel("cosine similarity")
        right.set_ylabel("rows")
        right.set_xlim(-1, 1)
    if title:
        figure.suptitle(title, fontsize=10)
    from .._output import atomic_output

    try:
        with atomic_output(path) as temporary:
            figure.savefig(temporary, format="png", dpi=100)
    finally:
        plt.close(figure)
