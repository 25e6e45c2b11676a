"""``quality`` and ``drift``: the batch metrics of one embedding file, and
how far they moved between two, with their pictures (text histograms, a
PNG) and the warnings about batches whose numbers mean little.

A batch can be sampled (``--sample N``), which labels every figure an
estimate; ``drift --paired`` also compares the same items row by row.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import random
import textwrap
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .. import _engine, api
from .._checks import batch_warnings
from .._drift_test import DriftTest, drift_test
from .._extras import need
from .._paired import paired_drift, row_cosines
from .._progress import progress_callback
from ..readers import Embeddings, InputError, quote, read_embeddings, sample_embeddings, shown
from . import pictures
from .options import FORMATS_EPILOG, SharedOptions, check_output, para, positive, read_options
from .render import Progress, count, emit_json, fmt, say, table, warn

__all__ = ["register", "drift_reports"]


@dataclasses.dataclass
class _Loaded:
    path: str
    batch: Embeddings
    total: int  # rows of the file; more than batch.rows for a sample

    @property
    def name(self) -> str:
        return shown(self.path)

    @property
    def estimate(self) -> bool:
        return self.batch.rows < self.total

    @property
    def pairs(self) -> int:
        return self.batch.rows * (self.batch.rows - 1) // 2

    def job(self) -> str:
        rows, dims = self.batch.rows, self.batch.dimensions
        if self.estimate:
            what = f"a random sample of {rows} of {self.total} vectors"
        else:
            what = count(rows, "vector", "vectors")
        return f"{what} of {count(dims, 'dimension', 'dimensions')}, {count(self.pairs, 'pair', 'pairs')}"

    def summary(self) -> Dict[str, Any]:
        document: Dict[str, Any] = {
            "file": self.path,
            "rows": self.batch.rows,
            "dimensions": self.batch.dimensions,
            "pairs": self.pairs,
            "estimate": self.estimate,
        }
        if self.estimate:
            document["file_rows"] = self.total
        return document


def _load(path: str, args: argparse.Namespace) -> _Loaded:
    opts = read_options(args)
    with Progress(f"reading {shown(path)}", unit="B") as bar:
        if args.sample is not None:
            batch, total = sample_embeddings(path, args.sample, args.seed, opts, bar)
        else:
            batch = read_embeddings(path, opts, bar)
            total = batch.rows
    for warning in batch_warnings(shown(path), batch.data, batch.rows):
        warn(warning)
    return _Loaded(path, batch, total)


def _shown_progress(bar: Progress) -> Optional[Progress]:
    """The bar when it is drawn; else None, so the work runs in one call."""
    return bar if bar.enabled else None


def _check_plot(args: argparse.Namespace) -> None:
    """Refuse --plot before any long work when it cannot succeed."""
    if args.plot is None:
        return
    need("matplotlib", "--plot", InputError)
    check_output(args.plot)


_METRIC_NAMES = [
    ("isotropy", "isotropy"),
    ("coverage", "coverage"),
    ("distinctiveness", "distinctiveness"),
    ("quality_score", "quality score"),
]


def _pictures(
    args: argparse.Namespace,
    loaded: Sequence[Tuple[str, _Loaded]],
    metrics_text: str,
    paired: bool = False,
    test: Optional[DriftTest] = None,
) -> Dict[str, Any]:
    """The text histograms and the plot asked for; what goes into JSON."""
    document: Dict[str, Any] = {}
    if not (args.histogram or args.plot):
        return document
    drawn = []
    for label, item in loaded:
        similarities = pictures.pair_similarities(item.batch.data, item.batch.rows, args.seed)
        entry: Dict[str, Any] = {"label": label, "similarities": similarities}
        if args.histogram:
            table = pictures.histogram(similarities.values)
            document.setdefault("histogram", {})[label] = {
                **table,
                "pairs": similarities.pairs,
                "pairs_taken": len(similarities.values),
                "sampled": similarities.sampled,
            }
            if not args.json:
                print()
                print(pictures.text_histogram(similarities, f"{label} ({item.name})"))
        if args.plot:
            entry["variances"] = pictures.variance_profile(item.batch.data, item.batch.rows)
        drawn.append(entry)
    if args.plot:
        title = "\n".join(f"{label}: {item.name}, {item.job()}" for label, item in loaded)
        cosines = None
        if paired and loaded[0][1].batch.dimensions == loaded[1][1].batch.dimensions:
            cosines = row_cosines(loaded[0][1].batch.data, loaded[1][1].batch.data).tolist()
        pictures.plot(args.plot, drawn, metrics_text, title, cosines, test)
        document["plot"] = args.plot
        if not args.json:
            print(f"plot: {shown(args.plot)}")
    return document


def _estimate_note(items: Sequence[_Loaded], seed: int) -> Optional[str]:
    sampled = [item for item in items if item.estimate]
    if not sampled:
        return None
    parts = [f"{item.batch.rows} of {item.total} rows of {item.name}" for item in sampled]
    return f"estimate from a random sample of {', '.join(parts)} (seed {seed})"


_BIG_JOB = 10**10  # pairs; about a minute of work on one core


def _announce(args: argparse.Namespace, label: str, item: _Loaded) -> None:
    say(args, f"{label}{item.name}: {item.job()}")
    if item.pairs > _BIG_JOB:
        warn(
            f"{item.name}: {item.pairs:,} pairs make a long job; --sample N gives an estimate "
            "from N random rows"
        )


def _quality(args: argparse.Namespace) -> int:
    _check_plot(args)
    item = _load(args.file, args)
    _announce(args, "", item)
    with Progress("quality") as bar:
        report = api.quality_report(item.batch.data, threads=args.threads, progress=bar.shown)
    values = dataclasses.asdict(report)
    note = _estimate_note([item], args.seed)
    metrics_text = "\n".join(f"{label:<16} {fmt(values[key])}" for key, label in _METRIC_NAMES)
    if args.json:
        document = {**item.summary(), **values}
        if item.estimate:
            document["sample"] = {"rows": item.batch.rows, "of": item.total, "seed": args.seed}
        document.update(_pictures(args, [("batch", item)], metrics_text))
        emit_json(document)
        return 0
    column = "estimate" if item.estimate else "value"
    print(table(["metric", column], [[label, values[key]] for key, label in _METRIC_NAMES]))
    if note:
        print(note)
    _pictures(
        args, [("batch", item)], metrics_text + ("\n\n" + textwrap.fill(note, 44) if note else "")
    )
    return 0


# ----------------------------------------------------------------- drift


def _paired(args: argparse.Namespace, baseline: _Loaded, current: _Loaded) -> Any:
    need("numpy", "drift --paired", InputError)
    if baseline.batch.rows != current.batch.rows:
        raise InputError(
            f"--paired compares the same rows in the same order, but {baseline.name} has "
            f"{baseline.batch.rows} rows and {current.name} {current.batch.rows}"
        )
    before, after = baseline.batch.ids, current.batch.ids
    if before is None or after is None:
        unnamed = " and ".join(
            item.name for item, ids in ((baseline, before), (current, after)) if ids is None
        )
        warn(
            f"{unnamed} carry no row ids, so the row order could not be checked: --paired "
            "assumes row i is the same item in both batches"
        )
    if before is not None and after is not None and before != after:
        at = next(i for i, (a, b) in enumerate(zip(before, after)) if a != b)
        raise InputError(
            f"--paired compares the same rows in the same order, but row {at + 1} is "
            f"{quote(before[at], 40)} in {baseline.name} and {quote(after[at], 40)} in {current.name}"
        )
    with Progress("neighbours", unit="rows") as bar:
        return paired_drift(
            baseline.batch.data,
            current.batch.data,
            neighbours=args.neighbours,
            progress=bar.shown,
            threads=args.threads,
        )


def drift_reports(
    baseline: Any,
    current: Any,
    progress: Optional[api.Progress] = None,
    threads: Optional[int] = None,
) -> Tuple[api.QualityReport, api.QualityReport, float]:
    """The quality reports of both batches and the drift between them.

    One pass over each batch's pairs: the drift is finished from the two
    reports' metrics, which is how ``drift`` itself combines them, so the
    value has the same bits as ``api.drift(baseline, current)``."""
    # Each batch's share of the work is its pairs, so the whole job counts
    # in pairs whatever the passes each report makes over them.
    pairs = [len(batch) * (len(batch) - 1) // 2 for batch in (baseline, current)]
    parts = [0, 0]
    callback = progress_callback(progress)

    def part(index: int) -> Optional[api.Progress]:
        if callback is None:
            return None
        report_progress = callback

        def report(done: int, total: int) -> None:
            parts[index] = pairs[index] * done // total if total else pairs[index]
            report_progress(sum(parts), sum(pairs))

        return report

    before = api.quality_report(baseline, threads=threads, progress=part(0))
    after = api.quality_report(current, threads=threads, progress=part(1))
    value = _engine.finish_drift(
        len(baseline),
        (before.isotropy, before.coverage, before.distinctiveness),
        len(current),
        (after.isotropy, after.coverage, after.distinctiveness),
    )
    return before, after, float(value)


def _rows_of(data: Any, order: Sequence[int]) -> Any:
    """The rows of a batch (an array or a list of rows) at ``order``."""
    if hasattr(data, "shape"):
        return data[list(order)]
    return [data[i] for i in order]


def noise_floor(
    data: Any, rows: int, seed: int = 0, threads: Optional[int] = None
) -> Optional[float]:
    """The baseline's split-half drift: the drift between two random halves
    of one batch (rows shuffled by ``random.Random(seed)``, the first half
    against the rest), the size of drift that chance alone gives.  None
    below four rows."""
    if rows < 4:
        return None
    order = random.Random(seed).sample(range(rows), rows)
    half = rows // 2
    return api.drift(_rows_of(data, order[:half]), _rows_of(data, order[half:]), threads=threads)


SCALE_TOLERANCE = 0.05  # relative difference of the mean row norms worth a warning


def mean_row_norm(data: Any) -> float:
    """The mean Euclidean norm of the rows, in binary64."""
    if hasattr(data, "shape"):
        np = need("numpy", "mean_row_norm", InputError)
        values = np.asarray(data, dtype=np.float64)
        return float(np.sqrt((values * values).sum(axis=1)).mean()) if len(values) else 0.0
    norms = [math.sqrt(math.fsum(float(x) * float(x) for x in row)) for row in data]
    return math.fsum(norms) / len(norms) if norms else 0.0


def scale_warning(baseline: _Loaded, current: _Loaded) -> Optional[str]:
    """A warning when the two batches' mean row norms differ by more than
    SCALE_TOLERANCE: coverage and the quality score see the scale."""
    before, after = mean_row_norm(baseline.batch.data), mean_row_norm(current.batch.data)
    largest = max(before, after)
    if largest == 0.0 or abs(before - after) <= SCALE_TOLERANCE * largest:
        return None
    return (
        f"the mean row norm is {before:.4g} in {baseline.name} and {after:.4g} in "
        f"{current.name}: coverage and the quality score depend on vector scale; "
        "normalise both or neither"
    )


def _test(args: argparse.Namespace, baseline: _Loaded, current: _Loaded) -> DriftTest:
    with Progress(f"{args.test} test") as bar:
        return drift_test(
            baseline.batch.data,
            current.batch.data,
            method=args.test,
            permutations=args.permutations,
            seed=args.seed,
            alpha=args.alpha,
            threads=args.threads,
            progress=bar.shown,
        )


def _test_lines(result: DriftTest) -> List[str]:
    decision = "drifted" if result.drifted else "no drift detected"
    if result.method == "mmd":
        kernel = (
            f"rbf kernel, bandwidth {result.bandwidth:.4g}"
            if result.bandwidth is not None
            else f"{result.kernel} kernel"
        )
        return [
            f"test: mmd, squared MMD {result.statistic:.6g}, p-value {result.p_value:.4g} "
            f"({result.permutations} permutations, seed {result.seed}, {kernel})",
            f"decision at alpha {result.alpha:g}: {decision}",
        ]
    width = len(result.dimension_statistics)
    share = result.share_drifted or 0.0
    return [
        f"test: ks on {count(width, 'dimension', 'dimensions')}, largest D "
        f"{result.statistic:.4g}, smallest {result.correction}-corrected p-value {result.p_value:.4g}",
        f"decision at alpha {result.alpha:g}: {decision} "
        f"({round(share * width)} of {width} dimensions drifted, {share:.1%})",
    ]


def _drift(args: argparse.Namespace) -> int:
    _check_plot(args)
    if args.paired:
        need("numpy", "drift --paired", InputError)
    baseline = _load(args.baseline, args)
    current = _load(args.current, args)
    _announce(args, "baseline: ", baseline)
    _announce(args, "current:  ", current)
    with Progress("drift") as bar:
        reports = drift_reports(baseline.batch.data, current.batch.data, bar.shown, args.threads)
    before, after = (dataclasses.asdict(report) for report in reports[:2])
    drift = reports[2]
    floor = noise_floor(baseline.batch.data, baseline.batch.rows, args.seed, args.threads)
    scale = scale_warning(baseline, current)
    if scale is not None:
        warn(scale)
    paired = _paired(args, baseline, current) if args.paired else None
    test = _test(args, baseline, current) if args.test else None
    note = _estimate_note([baseline, current], args.seed)
    metrics_text = (
        "\n".join(
            f"{label:<16} {fmt(before[key])} -> {fmt(after[key])}" for key, label in _METRIC_NAMES
        )
        + f"\ndrift {fmt(drift)}"
        + (f"\nsplit-half drift {fmt(floor)}" if floor is not None else "")
    )
    if test is not None:
        metrics_text += "\n" + "\n".join(textwrap.fill(line, 44) for line in _test_lines(test))
    if paired is not None:
        metrics_text += f"\npaired: mean cosine {fmt(paired.mean_cosine)}"
        metrics_text += f"\nneighbour overlap {fmt(paired.neighbour_overlap)}"
    batches = [("baseline", baseline), ("current", current)]
    if args.json:
        document: Dict[str, Any] = {
            "baseline": {**baseline.summary(), **before},
            "current": {**current.summary(), **after},
            "drift": drift,
            "noise_floor": floor,
            "estimate": baseline.estimate or current.estimate,
        }
        if test is not None:
            document["test"] = {**dataclasses.asdict(test), "drifted": test.drifted}
        if document["estimate"]:
            document["sample"] = {"rows": args.sample, "seed": args.seed}
        if paired is not None:
            document["paired"] = dataclasses.asdict(paired)
        document.update(_pictures(args, batches, metrics_text, paired is not None, test))
        emit_json(document)
        return 0
    estimate = " (estimate)" if baseline.estimate or current.estimate else ""
    rows = [[label, before[key], after[key]] for key, label in _METRIC_NAMES]
    print(table(["metric", "baseline", "current"], rows))
    floor_text = f" (the baseline's split-half drift is {fmt(floor)})" if floor is not None else ""
    print(f"drift: {fmt(drift)}{estimate}{floor_text}")
    if note:
        print(note)
    if paired is not None:
        print()
        print(
            f"paired: row i of the baseline against row i of the current batch, "
            f"{count(paired.rows, 'row', 'rows')}"
        )
        if paired.cosine_quantiles is not None:
            quantiles = paired.cosine_quantiles
            print(
                table(
                    ["cosine", "mean", "min", "5%", "25%", "median", "75%", "95%", "max"],
                    [
                        ["", paired.mean_cosine]
                        + [
                            quantiles[key]
                            for key in ("min", "p05", "p25", "median", "p75", "p95", "max")
                        ]
                    ],
                )
            )
        else:
            print("cosine: not comparable (the batches differ in width)")
        if paired.neighbour_overlap is not None:
            print(
                f"neighbour overlap ({paired.neighbours} nearest): {fmt(paired.neighbour_overlap)}"
            )
    if test is not None:
        print()
        print("\n".join(_test_lines(test)))
    _pictures(
        args,
        batches,
        metrics_text + ("\n\n" + textwrap.fill(note, 44) if note else ""),
        paired is not None,
        test,
    )
    return 0


def register(commands: Any, shared: SharedOptions) -> None:
    output, formatter = shared.output, argparse.RawDescriptionHelpFormatter
    reading, batches = shared.reading, shared.batches

    quality = commands.add_parser(
        "quality",
        parents=[output, reading, batches],
        formatter_class=formatter,
        help="isotropy, coverage, distinctiveness and quality score of a batch",
        description=para(
            "Report isotropy, coverage, distinctiveness and the composite "
            "quality score (0.4 isotropy + 0.3 coverage + 0.3 distinctiveness) of "
            "the embeddings in FILE."
        ),
        epilog=FORMATS_EPILOG,
    )
    quality.add_argument("file", metavar="FILE", help="embedding file")
    quality.set_defaults(handler=_quality)

    drift = commands.add_parser(
        "drift",
        parents=[output, reading, batches],
        formatter_class=formatter,
        help="how far the quality metrics moved between two batches",
        description=para(
            "Compare the quality metrics of CURRENT with those of BASELINE. "
            "Drift is the mean over isotropy, coverage and distinctiveness of "
            "|baseline - current| / (baseline + 1); 0 means no change. It sees "
            "a batch whose spread changed, not a model that moved its items: for "
            "two batches of the same items in the same order, --paired also "
            "compares each item with itself (the cosine between row i of both "
            "batches) and with its nearest neighbours (how many stay neighbours)."
        ),
        epilog=FORMATS_EPILOG,
    )
    drift.add_argument("baseline", metavar="BASELINE", help="embedding file of the reference batch")
    drift.add_argument("current", metavar="CURRENT", help="embedding file of the batch to compare")
    drift.add_argument(
        "--paired",
        action="store_true",
        help="the rows are the same items in the same order: also compare them "
        "row by row (needs numpy)",
    )
    drift.add_argument(
        "--neighbours",
        type=positive,
        default=10,
        metavar="K",
        help="nearest neighbours compared by --paired (default 10)",
    )
    testing = drift.add_argument_group("did it change? a two-sample test")
    testing.add_argument(
        "--test",
        choices=["mmd", "ks"],
        help="also test whether CURRENT comes from the distribution of BASELINE: "
        "mmd (maximum mean discrepancy, a permutation test drawn from --seed) or "
        "ks (Kolmogorov-Smirnov on each dimension, Benjamini-Hochberg corrected)",
    )
    testing.add_argument(
        "--permutations",
        type=positive,
        default=1000,
        metavar="N",
        help="permutations of --test mmd (default 1000)",
    )
    testing.add_argument(
        "--alpha",
        type=float,
        default=0.05,
        metavar="A",
        help="significance level of the decision of --test (default 0.05)",
    )
    drift.set_defaults(handler=_drift)
