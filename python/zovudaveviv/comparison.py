"""Comparing retrieval runs: the means of trec_eval's measures side by side,
and paired significance tests of each run against a baseline run.

``compare(qrels, runs, measures, test=...)`` evaluates every run (as
:func:`zovudaveviv.evaluate` does, per query), pairs each run's per-query
values with the baseline's, and tests the mean difference: the paired
two-sided t-test (``"t"``), Fisher's randomization test by sign flips of
the differences (``"fisher"``), or a bootstrap of the mean difference with
its percentile confidence interval (``"bootstrap"``).  The p-values of every
(run, measure) against the baseline are corrected together by
Holm-Bonferroni.

Everything is binary64.  The randomization and the bootstrap run in
``_engine`` on native threads, drawn from the package's SplitMix64 stream
(:func:`zovudaveviv._drift_test.splitmix64`) seeded with ``seed``; every
sum runs over the queries in their order, so the same seed gives the same
p-values and intervals bit for bit on any thread count:

- sign flips: permutation ``p`` (from 0) reads stream values ``p * W`` to
  ``p * W + W - 1``, ``W = ceil(queries / 64)``; query ``i`` is flipped when
  bit ``i % 64`` (least significant first) of value ``p * W + i // 64`` is
  set.  ``p = (1 + #{|S_p| >= |S|}) / (permutations + 1)``, with ``S`` the
  sum of the differences and ``S_p`` that of permutation ``p``.
- bootstrap: resample ``b`` draws stream values ``b * Q`` to ``b * Q + Q -
  1`` (``Q`` queries), value ``v`` picking query ``(v * Q) >> 64``.  The
  interval is the ``alpha / 2`` and ``1 - alpha / 2`` percentiles of the
  resampled mean differences (numpy's default, linear, interpolation); the
  p-value ``(1 + #{|m_b - m| >= |m|}) / (resamples + 1)`` of the shifted
  resampled means.
- t-test: the Student t distribution with ``queries - 1`` degrees of freedom
  by its finite series for whole degrees of freedom (Abramowitz and Stegun
  26.7.3 and 26.7.4), in pure Python.  When every difference is 0 the
  p-value is 1; when all are equal but not 0, it is 0.
"""

from __future__ import annotations

import array
import dataclasses
import math
import os
from typing import (
    Any,
    Dict,
    Iterable,
    List,
    Mapping,
    Optional,
    Sequence,
    Set,
    SupportsIndex,
    Tuple,
    Union,
)

from . import _engine, evaluation
from ._extras import need
from ._progress import Progress, progress_callback
from .api import _takes_threads, _threads

__all__ = ["Comparison", "ComparisonRow", "compare"]

TESTS = ("t", "fisher", "bootstrap")
CORRECTIONS = ("holm",)

RunLike = Union[str, "os.PathLike[str]", Mapping[str, Mapping[str, float]]]


@dataclasses.dataclass(frozen=True)
class ComparisonRow:
    """One run and one measure of a :class:`Comparison`.

    ``mean`` is the run's mean over the queries compared (a total for the
    counts ``num_*``, as trec_eval's ``all`` line).  Against the baseline
    (``None`` on the baseline's own rows and without a test):
    ``difference`` is the mean per-query difference (run minus baseline),
    ``p_value`` the test's two-sided p-value, ``adjusted_p_value`` that
    p-value corrected across every run and measure, ``significant``
    whether the corrected (or, without correction, the raw) p-value is below
    ``alpha``, and ``low`` and ``high`` the bootstrap's confidence interval
    of the mean difference.
    """

    run: str
    measure: str
    mean: float
    difference: Optional[float] = None
    p_value: Optional[float] = None
    adjusted_p_value: Optional[float] = None
    significant: Optional[bool] = None
    low: Optional[float] = None
    high: Optional[float] = None


@dataclasses.dataclass(frozen=True, repr=False)
class Comparison:
    """The result of :func:`compare`: one :class:`ComparisonRow` per run and
    measure, run after run in the order given, the baseline first."""

    runs: Tuple[str, ...]
    measures: Tuple[str, ...]
    queries: int
    test: Optional[str]
    alpha: float
    correction: Optional[str]
    permutations: int
    seed: int
    rows: Tuple[ComparisonRow, ...]

    @property
    def baseline(self) -> str:
        """The name of the run the others are tested against."""
        return self.runs[0]

    def row(self, run: str, measure: str) -> ComparisonRow:
        """The row of one run and measure."""
        for row in self.rows:
            if row.run == run and row.measure == measure:
                return row
        raise KeyError((run, measure))

    def means(self) -> Dict[str, Dict[str, float]]:
        """``{run: {measure: mean}}``."""
        table: Dict[str, Dict[str, float]] = {}
        for row in self.rows:
            table.setdefault(row.run, {})[row.measure] = row.mean
        return table

    def to_dict(self) -> Dict[str, Any]:
        """The comparison as plain data (for JSON)."""
        return {
            "runs": list(self.runs),
            "baseline": self.baseline,
            "measures": list(self.measures),
            "queries": self.queries,
            "test": self.test,
            "alpha": self.alpha,
            "correction": self.correction,
            "permutations": self.permutations,
            "seed": self.seed,
            "rows": [dataclasses.asdict(row) for row in self.rows],
        }

    def to_pandas(self) -> Any:
        """The rows as a pandas DataFrame, one row per run and measure."""
        pandas = need("pandas", "Comparison.to_pandas")
        fields = [field.name for field in dataclasses.fields(ComparisonRow)]
        return pandas.DataFrame([dataclasses.astuple(row) for row in self.rows], columns=fields)

    to_dataframe = to_pandas

    def __repr__(self) -> str:
        return format_table(self)


def format_table(result: Comparison) -> str:
    """Runs as columns, measures as rows: each run's mean, with ``*`` after
    it where the test finds it differs from the baseline's, and the test
    named underneath."""
    header = ["measure"] + list(result.runs)
    body: List[List[str]] = []
    for measure in result.measures:
        line = [measure]
        for run in result.runs:
            row = result.row(run, measure)
            mark = "*" if row.significant else (" " if result.test else "")
            line.append(f"{row.mean:.4f}{mark}")
        body.append(line)
    widths = [max(len(line[c]) for line in [header] + body) for c in range(len(header))]
    lines = [
        "  ".join(
            cell.ljust(widths[c]) if c == 0 else cell.rjust(widths[c])
            for c, cell in enumerate(line)
        ).rstrip()
        for line in [header] + body
    ]
    note = f"{result.queries} queries; baseline {result.baseline}"
    if result.test is not None:
        what = {
            "t": "paired t-test",
            "fisher": f"randomization test, {result.permutations} permutations, seed {result.seed}",
            "bootstrap": f"bootstrap, {result.permutations} resamples, seed {result.seed}",
        }[result.test]
        corrected = ", Holm-Bonferroni corrected" if result.correction else ""
        note += f"; * differs from the baseline at alpha {result.alpha:g} ({what}{corrected})"
    return "\n".join(lines + [note])


def _per_query(
    qrels: Union[str, "os.PathLike[str]", Mapping[str, Mapping[str, int]]],
    runs: Sequence[object],
    measures: Union[str, Iterable[str]],
    level: int,
) -> List[Tuple[Dict[str, Dict[str, float]], List[str]]]:
    """The one call into evaluation: for each run, every judged query's
    values (those missing from the run scored as ``complete=True`` scores
    them) and the judged queries the run lacks; the judgements are read
    once for all the runs."""
    evaluator = evaluation.Evaluator(qrels, measures, complete=True, relevance_level=level)
    evaluated = []
    for run in runs:
        results, missing, _ = evaluator._evaluate(run, None)
        evaluated.append((results, missing))
    return evaluated


def _named_runs(runs: Union[Mapping[str, RunLike], Sequence[RunLike]]) -> List[Tuple[str, RunLike]]:
    if isinstance(runs, Mapping):
        named = [(str(name), run) for name, run in runs.items()]
    elif isinstance(runs, (str, os.PathLike)):
        raise TypeError("runs must be a mapping of names to runs or a sequence of runs")
    else:
        named = []
        for i, run in enumerate(runs):
            name = os.fspath(run) if isinstance(run, (str, os.PathLike)) else f"run{i + 1}"
            named.append((str(name), run))
    if len(named) < 1:
        raise ValueError("compare needs at least one run")
    names = [name for name, _ in named]
    if len(set(names)) != len(names):
        raise ValueError("the runs need distinct names")
    return named


def _t_test_p(differences: Sequence[float]) -> float:
    """The two-sided p-value of the paired t-test of the differences."""
    n = len(differences)
    mean = math.fsum(differences) / n
    variance = math.fsum((d - mean) * (d - mean) for d in differences) / (n - 1)
    if variance == 0.0:
        return 1.0 if mean == 0.0 else 0.0
    t = abs(mean) / math.sqrt(variance / n)
    return _student_two_sided(t, n - 1)


def _student_two_sided(t: float, df: int) -> float:
    """P(|T| >= t) for Student's t with ``df`` whole degrees of freedom."""
    if math.isinf(t):
        return 0.0
    t2 = t * t
    cos2 = df / (df + t2)  # cos^2 of theta = atan(t / sqrt(df))
    sin = t / math.sqrt(df + t2)
    if df % 2 == 1:
        theta = math.atan(t / math.sqrt(df))
        term = math.sqrt(cos2) * sin  # sin cos
        total = 0.0
        for k in range(1, (df - 1) // 2 + 1):
            total += term
            term *= cos2 * (2 * k) / (2 * k + 1)
        inside = 2.0 / math.pi * (theta + total)
    else:
        term = 1.0
        total = 0.0
        for k in range(1, df // 2 + 1):
            total += term
            term *= cos2 * (2 * k - 1) / (2 * k)
        inside = sin * total
    return min(1.0, max(0.0, 1.0 - inside))


def _percentile(ordered: Sequence[float], q: float) -> float:
    """numpy's default (linear) percentile of sorted values, its rounding."""
    h = (len(ordered) - 1) * q
    below = math.floor(h)
    t = h - below
    a = ordered[below]
    b = ordered[min(below + 1, len(ordered) - 1)]
    if t >= 0.5:
        return b - (b - a) * (1 - t)
    return a + (b - a) * t


def _holm(p_values: Sequence[float]) -> List[float]:
    """Holm-Bonferroni adjusted p-values: ``max over j <= rank of (m - j +
    1) p_(j)``, capped at 1, ties in the order given."""
    count = len(p_values)
    order = sorted(range(count), key=lambda i: (p_values[i], i))
    adjusted = [1.0] * count
    running = 0.0
    for rank, i in enumerate(order):
        running = max(running, min(1.0, (count - rank) * p_values[i]))
        adjusted[i] = running
    return adjusted


def _check(test: Optional[str], correction: Optional[str], alpha: float, draws: int) -> float:
    if test is not None and test not in TESTS:
        raise ValueError(f"test must be 't', 'fisher', 'bootstrap' or None, not {test!r}")
    if correction is not None and correction not in CORRECTIONS:
        raise ValueError(f"correction must be 'holm' or None, not {correction!r}")
    if isinstance(alpha, bool) or not isinstance(alpha, (int, float)):
        raise TypeError("alpha must be a number")
    alpha = float(alpha)
    if not 0.0 < alpha < 1.0:
        raise ValueError(f"alpha must be between 0 and 1, got {alpha}")
    if isinstance(draws, bool) or not isinstance(draws, int):
        raise TypeError("permutations must be an int")
    if draws < 1:
        raise ValueError(f"permutations must be at least 1, got {draws}")
    return alpha


@_takes_threads
def compare(
    qrels: Union[str, "os.PathLike[str]", Mapping[str, Mapping[str, int]]],
    runs: Union[Mapping[str, RunLike], Sequence[RunLike]],
    measures: Union[str, Iterable[str]],
    *,
    test: Optional[str] = "t",
    permutations: int = 10000,
    seed: int = 0,
    alpha: float = 0.05,
    correction: Optional[str] = "holm",
    baseline: Union[int, str] = 0,
    complete: bool = False,
    relevance_level: int = 1,
    threads: Optional[SupportsIndex] = None,
    progress: Optional[Progress] = None,
) -> Comparison:
    """Compare runs on trec_eval's measures, with paired tests against a
    baseline run.

    ``runs`` maps names to runs, or is a sequence of runs (named by their
    paths, or ``run1``, ``run2``, ...); each run is a TREC run file or a
    dict ``{qid: {docid: score}}`` as :func:`zovudaveviv.evaluate` takes.
    ``baseline`` is the index or name of the run the others are tested
    against (default the first); it leads the result.  The queries compared
    are the judged queries of any run (with ``complete``, every judged
    query); a run lacking one of them scores it as ``evaluate(...,
    complete=True)`` does.

    ``test`` is ``"t"``, ``"fisher"``, ``"bootstrap"`` or ``None`` (means
    only); ``permutations`` counts the permutations or bootstrap resamples,
    drawn from ``seed``.  ``correction="holm"`` corrects the p-values across
    every (run, measure) pair; ``significant`` is the corrected p-value
    below ``alpha``.  ``progress`` is called as ``progress(done, total)``
    over the permutations or resamples (or a tqdm-like bar).
    """
    alpha = _check(test, correction, alpha, permutations)
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise TypeError("seed must be an int")
    named = _named_runs(runs)
    names = [name for name, _ in named]
    if isinstance(baseline, str):
        if baseline not in names:
            raise ValueError(f"baseline {baseline!r} is not one of the runs")
        first = names.index(baseline)
    elif isinstance(baseline, bool) or not isinstance(baseline, int):
        raise TypeError("baseline must be an int or a run name")
    elif not -len(named) <= baseline < len(named):
        raise ValueError(f"baseline {baseline} is out of range for {len(named)} runs")
    else:
        first = baseline % len(named)
    named.insert(0, named.pop(first))

    evaluated = _per_query(qrels, [run for _, run in named], measures, relevance_level)
    judged = list(evaluated[0][0])
    if complete:
        queries = judged
    else:
        asked: Set[str] = set()
        for results, missing in evaluated:
            lacking = set(missing)
            asked.update(q for q in results if q not in lacking)
        queries = [q for q in judged if q in asked]
    if not queries:
        raise ValueError("no query of the runs is judged")
    keys = list(next(iter(evaluated[0][0].values())))
    table = [{q: results[q] for q in queries} for results, _ in evaluated]
    means = [evaluation.mean_measures(values) for values in table]

    columns = [[[values[q][key] for q in queries] for key in keys] for values in table]
    series: List[List[float]] = []
    for r in range(1, len(named)):
        for m in range(len(keys)):
            series.append([a - b for a, b in zip(columns[r][m], columns[0][m])])

    count = len(queries)
    p_values: List[float] = []
    intervals: List[Tuple[float, float]] = []
    if test is not None and series:
        if count < 2:
            raise ValueError(f"a paired test needs at least 2 queries, got {count}")
        p_values, intervals = _tests(
            series, count, test, permutations, seed, alpha, threads, progress
        )
    adjusted = _holm(p_values) if correction == "holm" else list(p_values)

    rows: List[ComparisonRow] = []
    for r, (name, _) in enumerate(named):
        for m, key in enumerate(keys):
            fields: Dict[str, Any] = {}
            if r > 0 and test is not None:
                s = (r - 1) * len(keys) + m
                fields = {
                    "difference": math.fsum(series[s]) / count,
                    "p_value": p_values[s],
                    "adjusted_p_value": adjusted[s],
                    "significant": adjusted[s] < alpha,
                }
                if test == "bootstrap":
                    fields["low"], fields["high"] = intervals[s]
            rows.append(ComparisonRow(name, key, means[r][key], **fields))
    return Comparison(
        runs=tuple(name for name, _ in named),
        measures=tuple(keys),
        queries=count,
        test=test,
        alpha=alpha,
        correction=correction,
        permutations=permutations if test in ("fisher", "bootstrap") else 0,
        seed=seed,
        rows=tuple(rows),
    )


def _tests(
    series: List[List[float]],
    count: int,
    test: str,
    draws: int,
    seed: int,
    alpha: float,
    threads: Optional[SupportsIndex],
    progress: Optional[Progress],
) -> Tuple[List[float], List[Tuple[float, float]]]:
    """The p-values (and bootstrap intervals) of every series of differences."""
    if test == "t":
        return [_t_test_p(d) for d in series], []
    flat = array.array("d", [value for d in series for value in d])
    callback = progress_callback(progress)
    if test == "fisher":
        counts = _engine.sign_flip_test(
            flat, count, draws, seed & ((1 << 64) - 1), _threads(threads), callback
        )
        return [(1 + c) / (draws + 1) for c in counts], []
    resampled = _engine.bootstrap_test(
        flat, count, draws, seed & ((1 << 64) - 1), _threads(threads), callback
    )
    p_values: List[float] = []
    intervals: List[Tuple[float, float]] = []
    for s, d in enumerate(series):
        observed = 0.0
        for value in d:
            observed += value
        observed /= count
        means = resampled[s * draws : (s + 1) * draws]
        extreme = sum(1 for m in means if abs(m - observed) >= abs(observed))
        p_values.append((1 + extreme) / (draws + 1))
        ordered = sorted(means)
        intervals.append((_percentile(ordered, alpha / 2), _percentile(ordered, 1 - alpha / 2)))
    return p_values, intervals
