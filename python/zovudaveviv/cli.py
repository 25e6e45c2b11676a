"""The ``zovudaveviv`` command-line tool.

Commands: ``demo``, ``quality``, ``drift``, ``quantize``, ``dequantize``,
``rank`` and ``evaluate``.  Each prints a human-readable report, or JSON
with ``--json``.  Unusable input ends the command with one short line on
standard error naming the file (and line), and exit status 2; warnings
about input whose numbers mean little go to standard error as well.  Long
work shows a progress bar when standard error is a terminal.
"""
from __future__ import annotations

import argparse
import dataclasses
import importlib
import json
import math
import os
import random
import sys
import textwrap
import time
from typing import Any, Callable, Dict, List, NoReturn, Optional, Sequence, Tuple

from . import __version__, _engine, _jobs, api, evaluation
from ._embeddings import (
    EMBEDDING_SUFFIXES,
    FORMATS,
    Embeddings,
    ReadOptions,
    check_regular,
    iter_blocks,
    open_quantized,
    quote,
    read_candidates,
    read_embeddings,
    sample_embeddings,
    shown,
)
from ._progress import Progress, on_terminal
from ._readers import (
    InputError,
)

__all__ = ["main"]

PROG = "zovudaveviv"
EXIT_INPUT = 2
EXIT_INTERRUPTED = 130

_FORMATS = "embedding files, chosen by suffix (a trailing .gz is decompressed), or by --format:\n" + "".join(
    textwrap.fill(
        f"{name:<13} " + description,
        78,
        initial_indent="  ",
        subsequent_indent=" " * 16,
        break_on_hyphens=False,
    )
    + "\n"
    for name, description in FORMATS.items()
) + textwrap.fill("suffixes: " + ", ".join(EMBEDDING_SUFFIXES), 78, subsequent_indent="  ") + """
'-' reads standard input (give --format).  All rows must have the same
number of values, and every value must be finite in binary32; blank lines
and '#' lines of text files are skipped.
"""


# ---------------------------------------------------------------- output


def _fmt(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.4f}"
    return str(value)


def _table(headers: Sequence[str], rows: Sequence[Sequence[Any]]) -> str:
    """Columns padded to their widest cell; text left-aligned, numbers right."""
    cells = [[_fmt(value) for value in row] for row in rows]
    widths = [
        max([len(header)] + [len(row[column]) for row in cells])
        for column, header in enumerate(headers)
    ]
    numeric = [
        bool(rows) and all(isinstance(row[column], (int, float)) for row in rows)
        for column in range(len(headers))
    ]

    def line(values: Sequence[str]) -> str:
        padded = [
            value.rjust(width) if right else value.ljust(width)
            for value, width, right in zip(values, widths, numeric)
        ]
        return "  ".join(padded).rstrip()

    return "\n".join([line(headers)] + [line(row) for row in cells])


def _count(number: int, one: str, many: str) -> str:
    return f"{number} {one if number == 1 else many}"


def _json_safe(value: Any) -> Any:
    """JSON has no NaN or infinity: such a float becomes null."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: _json_safe(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(item) for item in value]
    return value


def _emit_json(document: Any) -> None:
    print(json.dumps(_json_safe(document), indent=2, allow_nan=False))


def _warn(message: str) -> None:
    print(f"{PROG}: warning: {message}", file=sys.stderr)


def _say(args: argparse.Namespace, text: str) -> None:
    """A line that belongs before long work: on standard output in table
    mode, on a terminal's standard error in JSON mode."""
    if not getattr(args, "json", False) and not getattr(args, "jsonl", False):
        print(text, flush=True)
    elif on_terminal():
        print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- input


def _read_options(args: argparse.Namespace) -> ReadOptions:
    return ReadOptions(
        format=args.format, key=args.key, column=args.column,
        header=args.header, id_column=args.id_column,
    )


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
            what = _count(rows, "vector", "vectors")
        return f"{what} of {_count(dims, 'dimension', 'dimensions')}, {_count(self.pairs, 'pair', 'pairs')}"

    def summary(self) -> Dict[str, Any]:
        document: Dict[str, Any] = {
            "file": self.path, "rows": self.batch.rows,
            "dimensions": self.batch.dimensions, "pairs": self.pairs,
            "estimate": self.estimate,
        }
        if self.estimate:
            document["file_rows"] = self.total
        return document


def _load(path: str, args: argparse.Namespace) -> _Loaded:
    from ._checks import batch_warnings

    opts = _read_options(args)
    with Progress(f"reading {shown(path)}") as bar:
        if args.sample is not None:
            batch, total = sample_embeddings(path, args.sample, args.seed, opts, bar)
        else:
            batch = read_embeddings(path, opts, bar)
            total = batch.rows
    for warning in batch_warnings(shown(path), batch.data, batch.rows):
        _warn(warning)
    return _Loaded(path, batch, total)


def _shown_progress(bar: Progress) -> Optional[Progress]:
    """The bar when it is drawn; else None, so the work runs in one call."""
    return bar if bar.enabled else None


def _need_numpy(what: str) -> Any:
    try:
        import numpy
    except ImportError:
        raise InputError(f'{what} needs numpy (pip install "zovudaveviv[numpy]")') from None
    return numpy


def _check_plot(args: argparse.Namespace) -> None:
    """Refuse --plot before any long work when it cannot succeed."""
    if args.plot is None:
        return
    try:
        importlib.import_module("matplotlib")
    except ImportError:
        raise InputError('--plot needs matplotlib (pip install "zovudaveviv[plot]")') from None
    _check_output(args.plot)


def _check_output(path: str) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise InputError(f"{shown(path)}: cannot write: no such directory")
    if os.path.isdir(path):
        raise InputError(f"{shown(path)}: cannot write: is a directory")


# --------------------------------------------------------------- quality


_METRIC_NAMES = [
    ("isotropy", "isotropy"),
    ("coverage", "coverage"),
    ("distinctiveness", "distinctiveness"),
    ("quality_score", "quality score"),
]


def _pictures(args: argparse.Namespace, loaded: Sequence[Tuple[str, _Loaded]],
              metrics_text: str) -> Dict[str, Any]:
    """The text histograms and the plot asked for; what goes into JSON."""
    from . import _pictures

    document: Dict[str, Any] = {}
    if not (args.histogram or args.plot):
        return document
    drawn = []
    for label, item in loaded:
        similarities = _pictures.pair_similarities(item.batch.data, item.batch.rows, args.seed)
        entry: Dict[str, Any] = {"label": label, "similarities": similarities}
        if args.histogram:
            table = _pictures.histogram(similarities.values)
            document.setdefault("histogram", {})[label] = {
                **table, "pairs": similarities.pairs, "pairs_taken": len(similarities.values),
                "sampled": similarities.sampled,
            }
            if not args.json:
                print()
                print(_pictures.text_histogram(similarities, f"{label} ({item.name})"))
        if args.plot:
            entry["variances"] = _pictures.variance_profile(item.batch.data, item.batch.rows)
        drawn.append(entry)
    if args.plot:
        title = "\n".join(f"{label}: {item.name}, {item.job()}" for label, item in loaded)
        _pictures.plot(args.plot, drawn, metrics_text, title)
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
    _say(args, f"{label}{item.name}: {item.job()}")
    if item.pairs > _BIG_JOB:
        _warn(f"{item.name}: {item.pairs} pairs make a long job; --sample N gives an estimate "
              "from N random rows")


def _quality(args: argparse.Namespace) -> int:
    _check_plot(args)
    item = _load(args.file, args)
    _announce(args, "", item)
    with Progress("quality") as bar:
        report = _jobs.quality_report(item.batch.data, _shown_progress(bar), args.threads)
    values = dataclasses.asdict(report)
    note = _estimate_note([item], args.seed)
    metrics_text = "\n".join(f"{label:<16} {values[key]:.4f}" for key, label in _METRIC_NAMES)
    if args.json:
        document = {**item.summary(), **values}
        if item.estimate:
            document["sample"] = {"rows": item.batch.rows, "of": item.total, "seed": args.seed}
        document.update(_pictures(args, [("batch", item)], metrics_text))
        _emit_json(document)
        return 0
    column = "estimate" if item.estimate else "value"
    print(_table(["metric", column], [[label, values[key]] for key, label in _METRIC_NAMES]))
    if note:
        print(note)
    _pictures(args, [("batch", item)], metrics_text + ("\n\n" + textwrap.fill(note, 44) if note else ""))
    return 0


# ----------------------------------------------------------------- drift


def _paired(args: argparse.Namespace, baseline: _Loaded, current: _Loaded) -> Any:
    from ._paired import paired_drift

    _need_numpy("drift --paired")
    if baseline.batch.rows != current.batch.rows:
        raise InputError(
            f"--paired compares the same rows in the same order, but {baseline.name} has "
            f"{baseline.batch.rows} rows and {current.name} {current.batch.rows}"
        )
    before, after = baseline.batch.ids, current.batch.ids
    if before is not None and after is not None and before != after:
        at = next(i for i, (a, b) in enumerate(zip(before, after)) if a != b)
        raise InputError(
            f"--paired compares the same rows in the same order, but row {at + 1} is "
            f"{quote(before[at], 40)} in {baseline.name} and {quote(after[at], 40)} in {current.name}"
        )
    with Progress("neighbours") as bar:
        return paired_drift(baseline.batch.data, current.batch.data,
                            neighbours=args.neighbours, progress=_shown_progress(bar))


def _drift(args: argparse.Namespace) -> int:
    _check_plot(args)
    if args.paired:
        _need_numpy("drift --paired")
    baseline = _load(args.baseline, args)
    current = _load(args.current, args)
    _announce(args, "baseline: ", baseline)
    _announce(args, "current:  ", current)
    with Progress("drift") as bar:
        reports = _jobs.drift(baseline.batch.data, current.batch.data, _shown_progress(bar), args.threads)
    before, after = (dataclasses.asdict(report) for report in reports[:2])
    drift = reports[2]
    paired = _paired(args, baseline, current) if args.paired else None
    note = _estimate_note([baseline, current], args.seed)
    metrics_text = "\n".join(
        f"{label:<16} {before[key]:.4f} -> {after[key]:.4f}" for key, label in _METRIC_NAMES
    ) + f"\ndrift {drift:.4f}"
    if paired is not None:
        metrics_text += f"\npaired: mean cosine {_fmt(paired.mean_cosine)}"
        metrics_text += f"\nneighbour overlap {_fmt(paired.neighbour_overlap)}"
    batches = [("baseline", baseline), ("current", current)]
    if args.json:
        document: Dict[str, Any] = {
            "baseline": {**baseline.summary(), **before},
            "current": {**current.summary(), **after},
            "drift": drift,
            "estimate": baseline.estimate or current.estimate,
        }
        if document["estimate"]:
            document["sample"] = {"rows": args.sample, "seed": args.seed}
        if paired is not None:
            document["paired"] = dataclasses.asdict(paired)
        document.update(_pictures(args, batches, metrics_text))
        _emit_json(document)
        return 0
    estimate = " (estimate)" if baseline.estimate or current.estimate else ""
    rows = [[label, before[key], after[key]] for key, label in _METRIC_NAMES]
    print(_table(["metric", "baseline", "current"], rows))
    print(f"drift: {drift:.4f}{estimate}")
    if note:
        print(note)
    if paired is not None:
        print()
        print(f"paired: row i of the baseline against row i of the current batch, "
              f"{_count(paired.rows, 'row', 'rows')}")
        if paired.cosine_quantiles is not None:
            quantiles = paired.cosine_quantiles
            print(_table(
                ["cosine", "mean", "min", "5%", "25%", "median", "75%", "95%", "max"],
                [["", paired.mean_cosine] + [quantiles[key] for key in
                                             ("min", "p05", "p25", "median", "p75", "p95", "max")]],
            ))
        else:
            print("cosine: not comparable (the batches differ in width)")
        if paired.neighbour_overlap is not None:
            print(f"neighbour overlap ({paired.neighbours} nearest): {paired.neighbour_overlap:.4f}")
    _pictures(args, batches, metrics_text + ("\n\n" + textwrap.fill(note, 44) if note else ""))
    return 0


# ------------------------------------------------------- quantize, rank


_CHUNK_VALUES = 1 << 22  # values quantized per call


def _quantize(args: argparse.Namespace) -> int:
    np = _need_numpy("quantize")
    from ._output import QuantizedWriter

    if not args.output.lower().endswith(".npz"):
        raise InputError(f"{shown(args.output)}: the int8 file must be a .npz")
    _check_output(args.output)
    writer: Optional[QuantizedWriter] = None
    try:
        with Progress(f"quantizing {shown(args.input)}") as bar:
            for block in iter_blocks(args.input, _read_options(args), bar):
                values = block.values
                if not isinstance(values, np.ndarray):
                    values = np.frombuffer(values, dtype=np.float32).reshape(block.rows, block.width)
                if writer is None:
                    writer = QuantizedWriter(args.output, block.width)
                step = max(1, _CHUNK_VALUES // block.width)
                for start in range(0, block.rows, step):
                    codes, scales, offsets = _jobs.quantize_chunk(values[start:start + step])
                    ids = block.ids[start:start + step] if block.ids is not None else None
                    writer.write(codes, scales, offsets, ids)
        assert writer is not None  # the readers refuse a file without rows
        writer.commit()
        rows, width = writer.rows, writer.members["codes"].width or 0
    finally:
        if writer is not None:
            writer.close()
    size = os.path.getsize(args.output)
    if args.json:
        _emit_json({"input": args.input, "output": args.output, "rows": rows,
                    "dimensions": width, "bytes": size, "format_version": writer.VERSION})
        return 0
    print(f"{shown(args.input)}: {_count(rows, 'vector', 'vectors')} of "
          f"{_count(width, 'dimension', 'dimensions')} -> {shown(args.output)}")
    print(f"{rows * width} bytes of int8 codes and {8 * rows} of scales and offsets "
          f"({rows * width * 4} bytes as float32); file of {size} bytes")
    return 0


_DEQUANTIZED_SUFFIXES = (".npy", ".npz", ".csv", ".tsv", ".txt", ".jsonl", ".vec")


def _write_text_rows(handle: Any, kind: str, values: Any, ids: Optional[List[str]], first: int) -> None:
    rows = values.tolist()
    for offset, row in enumerate(rows):
        ident = ids[offset] if ids is not None else str(first + offset)
        if kind == ".jsonl":
            record: Any = {"id": ident, "embedding": row} if ids is not None else row
            handle.write(json.dumps(record) + "\n")
        elif kind == ".vec":
            handle.write(ident + " " + " ".join(map(repr, row)) + "\n")
        else:
            separator = {".csv": ",", ".tsv": "\t"}.get(kind, " ")
            handle.write(separator.join(map(repr, row)) + "\n")


def _dequantize(args: argparse.Namespace) -> int:
    np = _need_numpy("dequantize")
    from ._output import NpyStream, atomic_output

    kind = os.path.splitext(args.output)[1].lower()
    if kind not in _DEQUANTIZED_SUFFIXES:
        raise InputError(f"{shown(args.output)}: write one of " + ", ".join(_DEQUANTIZED_SUFFIXES))
    _check_output(args.output)
    quantized = open_quantized(args.input)
    try:
        rows, width, ids = quantized.rows, quantized.width, quantized.ids
        step = max(1, _CHUNK_VALUES // max(1, width))
        if ids is not None and kind in (".csv", ".tsv", ".txt", ".npy"):
            _warn(f"{shown(args.output)}: the ids of {quantized.name} are not written to a {kind} file "
                  "(.jsonl, .vec and .npz keep them)")
        with Progress(f"dequantizing {quantized.name}") as bar, atomic_output(args.output) as temporary:
            if kind in (".npy", ".npz"):
                # A .npz gets its member written next to it first.
                target = temporary if kind == ".npy" else temporary + ".npy"
                try:
                    stream = NpyStream(target, "<f4", width)
                    try:
                        for codes, scales, offsets, first in quantized.chunks(step):
                            stream.write(_jobs.dequantize_chunk(codes, scales, offsets).astype("<f4"))
                            bar(first - 1 + len(codes), rows)
                    finally:
                        stream.close()
                    if kind == ".npz":
                        import zipfile

                        with zipfile.ZipFile(temporary, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
                            archive.write(target, "embeddings.npy")
                            if ids is not None:
                                with archive.open("ids.npy", "w", force_zip64=True) as out:
                                    np.lib.format.write_array(out, np.array(ids, dtype=str), allow_pickle=False)
                finally:
                    if target != temporary and os.path.exists(target):
                        os.unlink(target)
            else:
                with open(temporary, "w", encoding="utf-8") as handle:
                    if kind == ".vec":
                        handle.write(f"{rows} {width}\n")
                    for codes, scales, offsets, first in quantized.chunks(step):
                        values = _jobs.dequantize_chunk(codes, scales, offsets)
                        part = ids[first - 1:first - 1 + len(codes)] if ids is not None else None
                        _write_text_rows(handle, kind, values, part, first)
                        bar(first - 1 + len(codes), rows)
    finally:
        quantized.close()
    if args.json:
        _emit_json({"input": args.input, "output": args.output, "rows": rows, "dimensions": width})
        return 0
    print(f"{quantized.name}: {_count(rows, 'vector', 'vectors')} of "
          f"{_count(width, 'dimension', 'dimensions')} -> {shown(args.output)}")
    return 0


def _rank(args: argparse.Namespace) -> int:
    candidates = read_candidates(args.candidates)
    top_k = min(args.k, len(candidates))
    ranked = api.rank_and_diversify(candidates, top_k)
    if args.jsonl:
        for result in ranked:
            print(json.dumps(_json_safe(result), allow_nan=False))
        return 0
    if args.json:
        _emit_json({"candidates": len(candidates), "k": args.k, "results": ranked})
        return 0
    print(f"{shown(args.candidates)}: {_count(len(candidates), 'candidate', 'candidates')}, top {top_k}")
    print(_table(
        ["rank", "id", "relevance", "diversity", "bm25", "semantic", "recency"],
        [
            [result["rank"], result["document_id"], result["relevance_score"],
             result["diversity_score"],
             *(result["ranking_factors"].get(key, 0.0) for key in ("bm25", "semantic", "recency"))]
            for result in ranked
        ],
    ))
    return 0


# -------------------------------------------------------------- evaluate


_DEFAULT_MEASURES = ("P.{k}", "recall.{k}", "ndcg_cut.{k}", "recip_rank", "map")


class _ReadProgress:
    """'reading FILE: 42%' on standard error, redrawn at most every 0.2 s."""

    def __init__(self) -> None:
        self.sizes: Dict[str, int] = {}
        self.shown = 0.0
        self.drawn = False

    def __call__(self, path: str, done: int) -> None:
        now = time.monotonic()
        if now - self.shown < 0.2:
            return
        self.shown = now
        if path not in self.sizes:
            try:
                self.sizes[path] = os.path.getsize(path)
            except OSError:
                self.sizes[path] = 0
        size = self.sizes[path]
        percent = f"{100 * done // size}%" if size else f"{done >> 20} MiB"
        sys.stderr.write(f"\rreading {path}: {percent}\x1b[K")
        sys.stderr.flush()
        self.drawn = True

    def clear(self) -> None:
        if self.drawn:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def _trec_value(key: str, value: float) -> str:
    # trec_eval prints counts as integers and every other measure as %6.4f.
    return str(int(value)) if key in evaluation._SUMMED else f"{value:6.4f}"


def _evaluate(args: argparse.Namespace) -> int:
    if args.measure and args.k is not None:
        raise InputError(
            "-k sets the cutoff of the default measures; with -m give the cutoffs "
            "in the measure (e.g. -m P.5,10)"
        )
    k = 10 if args.k is None else args.k
    measures = args.measure or [name.format(k=k) for name in _DEFAULT_MEASURES]
    for path in (args.run, args.qrels):
        check_regular(path)  # a FIFO could block for ever
    progress = _ReadProgress() if sys.stderr.isatty() else None
    try:
        per_query, missing, ignored = evaluation._evaluate(
            args.run, args.qrels, measures, args.complete, args.relevance_level, progress
        )
    except OSError as exc:
        where = exc.filename if exc.filename is not None else args.run
        raise InputError(f"{where}: cannot read: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise InputError(str(exc)) from None
    finally:
        if progress is not None:
            progress.clear()
    if not per_query:
        raise InputError(f"{args.run}: no query of the run is judged in {args.qrels}")
    mean = evaluation.mean_measures(per_query)
    keys = list(mean)
    if args.json:
        document: Dict[str, Any] = {
            "run": args.run,
            "qrels": args.qrels,
            "relevance_level": args.relevance_level,
            "complete": args.complete,
            "queries": len(per_query),
            "missing_from_run": missing,
            "ignored_run_queries": ignored,
            "mean": mean,
        }
        if args.per_query:
            document["per_query"] = per_query
        _emit_json(document)
        return 0
    if args.trec:
        lines = []
        if args.per_query:
            lines += [
                f"{key:<22}\t{qid}\t{_trec_value(key, values[key])}"
                for qid, values in per_query.items()
                for key in keys
            ]
        lines += [f"{key:<22}\tall\t{_trec_value(key, mean[key])}" for key in keys]
        print("\n".join(lines))
        return 0
    rows: List[List[Any]] = []
    if args.per_query:
        rows += [[qid] + [values[key] for key in keys] for qid, values in per_query.items()]
    rows.append(["all"] + [mean[key] for key in keys])
    print(f"{args.run} against {args.qrels}")
    print(_table(["query"] + keys, rows))
    notes = [_count(len(per_query), "query", "queries") + " evaluated"]
    if missing:
        what = "counted as 0 (-c)" if args.complete else "not evaluated (-c counts them as 0)"
        notes.append(f"{len(missing)} judged missing from the run {what}")
    if ignored:
        notes.append(
            _count(len(ignored), "run query", "run queries") + " without judgements ignored"
        )
    print("; ".join(notes))
    return 0


# ------------------------------------------------------------------ demo


def _spread_batch(rng: random.Random, rows: int, dims: int) -> List[List[float]]:
    return [[rng.uniform(-1.0, 1.0) for _ in range(dims)] for _ in range(rows)]


def _collapsed_batch(rng: random.Random, rows: int, dims: int) -> List[List[float]]:
    centre = [rng.uniform(-1.0, 1.0) for _ in range(dims)]
    return [[c + 0.05 * rng.uniform(-1.0, 1.0) for c in centre] for _ in range(rows)]


def _sample_candidates(
    rng: random.Random, dims: int
) -> Tuple[List[api.Candidate], List[str]]:
    """Candidates for one query and the ids of those relevant to it.

    The documents of a topic are noisy copies of the topic's direction, and
    those of topic 0 are the relevant ones.  doc-1 and doc-2 are strong
    near-duplicates, so diversification should push doc-2 down.
    """
    topics = [[rng.uniform(-1.0, 1.0) for _ in range(dims)] for _ in range(3)]
    strength = {"strong": (0.8, 1.0), "medium": (0.5, 0.8), "weak": (0.2, 0.5)}
    layout = [(0, "strong"), (0, "strong"), (1, "medium"), (0, "medium"),
              (2, "medium"), (0, "weak"), (1, "weak"), (2, "weak")]
    candidates: List[api.Candidate] = []
    relevant: List[str] = []
    embedding: List[float] = []
    for number, (topic, level) in enumerate(layout, start=1):
        low, high = strength[level]
        # doc-2 copies doc-1 (the previous embedding) up to a little noise.
        base, noise = (embedding, 0.02) if number == 2 else (topics[topic], 0.5)
        embedding = [x + noise * rng.uniform(-1.0, 1.0) for x in base]
        scores = {
            "bm25": round(rng.uniform(low, high), 2),
            "semantic": round(rng.uniform(low, high), 2),
            "recency": round(rng.uniform(0.0, 1.0), 2),
        }
        candidates.append(api.Candidate(f"doc-{number}", scores, embedding))
        if topic == 0:
            relevant.append(f"doc-{number}")
    return candidates, relevant


def _demo(args: argparse.Namespace) -> int:
    rng = random.Random(args.seed)
    rows, dims, top_k = 48, 16, 5
    spread = _spread_batch(rng, rows, dims)
    collapsed = _collapsed_batch(rng, rows, dims)
    reports = {
        "well-spread": dataclasses.asdict(api.quality_report(spread)),
        "collapsed": dataclasses.asdict(api.quality_report(collapsed)),
    }
    drift = api.drift(spread, collapsed)

    quantized = api.quantize_batch(spread)
    restored = api.dequantize_batch(
        quantized["values"],
        [params["scale"] for params in quantized["params"]],
        [params["offset"] for params in quantized["params"]],
    )
    errors = [abs(a - b) for row, back in zip(spread, restored) for a, b in zip(row, back)]
    quantization = {
        "vectors": rows,
        "dimensions": dims,
        "float32_bytes": 4 * rows * dims,
        "int8_bytes": rows * dims + 16 * rows,
        "max_abs_error": max(errors),
        "mean_abs_error": math.fsum(errors) / len(errors),
    }

    candidates, relevant = _sample_candidates(rng, 8)
    ranked = api.rank_and_diversify(candidates, top_k)
    ranked_ids = [result["document_id"] for result in ranked]
    reranker = api.reranker_metrics(
        ranked_ids, [result["diversity_score"] for result in ranked], relevant, top_k
    )
    retrieval = api.retrieval_metrics(
        [int(docid.split("-")[1]) for docid in ranked_ids],
        [int(docid.split("-")[1]) for docid in relevant],
        top_k,
    )

    if args.json:
        _emit_json(
            {
                "seed": args.seed,
                "quality": reports,
                "drift": drift,
                "quantization": quantization,
                "ranking": {"candidates": len(candidates), "top_k": top_k, "results": ranked},
                "evaluation": {"relevant": relevant, "reranker": reranker, "retrieval": retrieval},
            }
        )
        return 0

    print(f"zovudaveviv {__version__} demo on seeded synthetic data (seed {args.seed})")
    print()
    print(f"1. Embedding quality of two batches of {rows} vectors in {dims} dimensions")
    print(
        _table(
            ["batch", "isotropy", "coverage", "distinctiveness", "quality score"],
            [
                [name, r["isotropy"], r["coverage"], r["distinctiveness"], r["quality_score"]]
                for name, r in reports.items()
            ],
        )
    )
    print(f"drift from well-spread to collapsed: {drift:.4f}")
    print()
    print("2. Int8 quantization of the well-spread batch")
    print(
        f"{quantization['float32_bytes']} bytes as float32, "
        f"{quantization['int8_bytes']} as int8 with per-vector parameters"
    )
    print(
        f"round-trip error: max {quantization['max_abs_error']:.5f}, "
        f"mean {quantization['mean_abs_error']:.5f}"
    )
    print()
    print(f"3. Ranking {len(candidates)} candidates with diversification, top {top_k}")
    print(
        _table(
            ["rank", "document", "relevance", "diversity", "bm25", "semantic", "recency"],
            [
                [
                    result["rank"],
                    result["document_id"],
                    result["relevance_score"],
                    result["diversity_score"],
                    *(result["ranking_factors"].get(key, 0.0) for key in ("bm25", "semantic", "recency")),
                ]
                for result in ranked
            ],
        )
    )
    print("diversity is 1 minus the largest cosine similarity to a document ranked")
    print("above; near-duplicates lose up to 15% of their relevance")
    print()
    print(f"4. Evaluation against the relevant documents {', '.join(relevant)}")
    print(
        _table(
            [f"MRR@{top_k}", f"NDCG@{top_k}", f"P@{top_k}", f"R@{top_k}", "diversity"],
            [[reranker["mrr"], reranker["ndcg"], reranker["precision_at_k"],
              reranker["recall_at_k"], reranker["diversity_score"]]],
        )
    )
    print("with integer ids:")
    print(
        _table(
            ["precision", "recall", "F1", "MRR", "NDCG"],
            [[retrieval["precision"], retrieval["recall"], retrieval["f1_score"],
              retrieval["mrr"], retrieval["ndcg"]]],
        )
    )
    return 0


# ---------------------------------------------------------------- parser


def _integer(text: str, low: int, high: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"must be {low}..{high}, got {value}")
    return value


def _cutoff(text: str) -> int:
    return _integer(text, 1, 2**63 - 1)


def _level(text: str) -> int:
    return _integer(text, -(2**63), 2**63 - 1)


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {value}")
    return value


def _threads(text: str) -> int:
    value = _integer(text, -(2**63), 2**64 - 1)
    try:
        _engine.thread_count(value)  # the native rule, as every call checks it
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return value


def _positive(text: str) -> int:
    value = _non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be 1 or more, got 0")
    return value


def _para(text: str) -> str:
    """One paragraph wrapped for help output (the help keeps layout as given)."""
    return textwrap.fill(" ".join(text.split()), 78)


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line, like every other error, and
    points to the help instead of printing the whole usage."""

    def error(self, message: str) -> NoReturn:
        text = " ".join(f"{self.prog}: error: {message}".split())
        if len(text) > 300:
            text = text[:297] + "..."
        self.exit(EXIT_INPUT, f"{text} (see '{self.prog} --help')\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description=_para(
            "Embedding quality, drift, int8 quantization, ranking and "
            "ranking evaluation, with bit-exact binary32 results."
        ),
        epilog="Run '%(prog)s COMMAND --help' for the options of a command. "
        "Exit status: 0 on success, 2 on unusable input or arguments.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    output = _Parser(add_help=False)
    output.add_argument("--json", action="store_true", help="print JSON instead of tables")
    formatter = argparse.RawDescriptionHelpFormatter

    reading = _Parser(add_help=False)
    group = reading.add_argument_group("reading embeddings")
    group.add_argument("--format", choices=list(FORMATS), metavar="NAME",
                       help="format of the input instead of its suffix (needed for '-'): "
                       + ", ".join(FORMATS))
    group.add_argument("--key", metavar="NAME", help="the array of a .npz file")
    group.add_argument("--column", metavar="NAME", help="the vector column of a parquet or arrow file")
    group.add_argument("--header", action="store_true",
                       help="the first line of a csv/tsv/txt file names the columns")
    group.add_argument("--id-column", metavar="COLUMN",
                       help="a column of row ids (a 1-based number, or a name with --header) in "
                       "csv/tsv/txt, parquet or arrow files")

    batches = _Parser(add_help=False)
    group = batches.add_argument_group("large batches and pictures")
    group.add_argument("--sample", type=_positive, metavar="N",
                       help="estimate from N rows drawn at random (labelled an estimate)")
    group.add_argument("--seed", type=int, default=0,
                       help="seed of --sample and of the pairs sampled for pictures (default 0)")
    group.add_argument("--threads", type=_threads, metavar="N",
                       help="threads for the batch metrics where the package runs them in parallel "
                       "(-1: every core)")
    group.add_argument("--histogram", action="store_true",
                       help="also show a text histogram of the pair cosine similarities")
    group.add_argument("--plot", metavar="FILE.png",
                       help="draw pair similarities, the per-dimension variance profile and the "
                       "metrics into a PNG (needs matplotlib)")

    demo = commands.add_parser(
        "demo",
        parents=[output],
        formatter_class=formatter,
        help="run the whole toolkit on built-in synthetic data",
        description=_para(
            "Run the whole toolkit on seeded synthetic data (no files, no "
            "downloads): quality of a well-spread and a collapsed batch, drift "
            "between them, int8 round-trip error, ranking with diversification of "
            "sample candidates, and the evaluation of that ranking."
        ),
    )
    demo.add_argument("--seed", type=int, default=7, help="seed of the synthetic data (default 7)")
    demo.set_defaults(handler=_demo)

    quality = commands.add_parser(
        "quality",
        parents=[output, reading, batches],
        formatter_class=formatter,
        help="isotropy, coverage, distinctiveness and quality score of a batch",
        description=_para(
            "Report isotropy, coverage, distinctiveness and the composite "
            "quality score (0.4 isotropy + 0.3 coverage + 0.3 distinctiveness) of "
            "the embeddings in FILE."
        ),
        epilog=_FORMATS,
    )
    quality.add_argument("file", metavar="FILE", help="embedding file")
    quality.set_defaults(handler=_quality)

    drift = commands.add_parser(
        "drift",
        parents=[output, reading, batches],
        formatter_class=formatter,
        help="how far the quality metrics moved between two batches",
        description=_para(
            "Compare the quality metrics of CURRENT with those of BASELINE. "
            "Drift is the mean over isotropy, coverage and distinctiveness of "
            "|baseline - current| / (baseline + 1); 0 means no change. It sees "
            "a batch whose spread changed, not a model that moved its items: for "
            "two batches of the same items in the same order, --paired also "
            "compares each item with itself (the cosine between row i of both "
            "batches) and with its nearest neighbours (how many stay neighbours)."
        ),
        epilog=_FORMATS,
    )
    drift.add_argument("baseline", metavar="BASELINE", help="embedding file of the reference batch")
    drift.add_argument("current", metavar="CURRENT", help="embedding file of the batch to compare")
    drift.add_argument("--paired", action="store_true",
                       help="the rows are the same items in the same order: also compare them "
                       "row by row (needs numpy)")
    drift.add_argument("--neighbours", type=_positive, default=10, metavar="K",
                       help="nearest neighbours compared by --paired (default 10)")
    drift.set_defaults(handler=_drift)

    quantize = commands.add_parser(
        "quantize",
        parents=[output, reading],
        formatter_class=formatter,
        help="embeddings to an int8 .npz file (codes, scales, offsets)",
        description=_para(
            "Quantize the embeddings of IN to int8, each vector with its own "
            "scale and offset, and write them to OUT, a .npz file that numpy "
            "alone reads: 'codes' (int8, rows x dimensions), 'scales' and "
            "'offsets' (float32, one per row; value j of row i is "
            "offsets[i] + scales[i] * codes[i, j]), 'format_version' (1) and, "
            "when IN has them, 'ids'. Rows are read and written in chunks, so "
            "IN may be larger than memory; OUT appears only when complete. "
            "Needs numpy."
        ),
        epilog=_FORMATS,
    )
    quantize.add_argument("input", metavar="IN", help="embedding file")
    quantize.add_argument("output", metavar="OUT", help="int8 file to write (.npz)")
    quantize.set_defaults(handler=_quantize)

    dequantize = commands.add_parser(
        "dequantize",
        parents=[output],
        formatter_class=formatter,
        help="an int8 .npz file of 'quantize' back to float32 embeddings",
        description=_para(
            "Turn the int8 file IN written by 'quantize' back into float32 "
            "embeddings, written to OUT in the format of its suffix: "
            + ", ".join(_DEQUANTIZED_SUFFIXES) + " (.jsonl, .vec and .npz keep "
            "the ids). Streams in chunks; OUT appears only when complete. Needs numpy."
        ),
    )
    dequantize.add_argument("input", metavar="IN", help="int8 .npz file of 'quantize'")
    dequantize.add_argument("output", metavar="OUT", help="embedding file to write")
    dequantize.set_defaults(handler=_dequantize)

    rank = commands.add_parser(
        "rank",
        parents=[output],
        formatter_class=formatter,
        help="rank and diversify retrieval candidates from a JSONL file",
        description=_para(
            "Rank the candidates of CANDIDATES by relevance (0.3 bm25 + 0.4 "
            "semantic + 0.15 recency), keep the top K and lower near-duplicates "
            "by their cosine similarity to the documents kept above them."
        ),
        epilog="""\
CANDIDATES: one JSON object a line (.gz is decompressed, '-' is standard input):
  {"id": "doc-1", "scores": {"bm25": 0.9, "semantic": 0.8}, "embedding": [1, 0]}
  absent scores count 0; other score names are carried along as factors.
""",
    )
    rank.add_argument("candidates", metavar="CANDIDATES", help="JSONL file of candidates")
    rank.add_argument("-k", type=_non_negative, default=10, metavar="K",
                      help="documents to keep (default 10)")
    rank.add_argument("--jsonl", action="store_true", help="print one JSON object per ranked document")
    rank.set_defaults(handler=_rank)

    evaluate = commands.add_parser(
        "evaluate",
        parents=[output],
        formatter_class=formatter,
        help="trec_eval's measures of a TREC run against TREC qrels",
        description=_para(
            "Evaluate a TREC run against TREC qrels with trec_eval's measures, "
            "definitions and conventions: the measures of each query "
            "(--per-query) and their mean over queries ('all')."
        ),
        epilog="""\
files (plain or gzip):
  RUN    'qid Q0 docid rank score tag' a line; a document listed twice for a
         query is an error
  QRELS  'qid iteration docid relevance' a line, integer relevance; a
         document judged twice for a query keeps its last judgement

measures (-m, repeatable; cutoffs after a dot, trec_eval's defaults without):
  P recall map_cut ndcg_cut recip_rank_cut   cutoffs 5,10,15,20,30,100,200,500,1000
  success                                    cutoffs 1,5,10
  map Rprec recip_rank ndcg num_q num_ret num_rel num_rel_ret
  Without -m: P, recall and ndcg_cut at -k (default 10), recip_rank and map.

conventions, as trec_eval's:
  Documents are ranked by score, highest first, equal scores by document id
  in descending byte order (the rank column is not used).  Relevant means
  relevance >= the level (-l, default 1).  NDCG gains are the relevance
  values (<= 0 counting as 0); the ideal ranking is the query's judgements.
  The queries evaluated are those of RUN with judgements in QRELS; with -c
  every judged query is, one missing from RUN counting as 0.  Counts
  (num_*) are summed for 'all'; other measures are averaged.
""",
    )
    evaluate.add_argument("run", metavar="RUN", help="TREC run file")
    evaluate.add_argument("qrels", metavar="QRELS", help="TREC qrels file")
    evaluate.add_argument(
        "-m", "--measure", action="append", metavar="MEASURE",
        help="a measure, as trec_eval's -m (e.g. ndcg_cut.5,10 or map); repeatable",
    )
    evaluate.add_argument(
        "-k", type=_cutoff, default=None, metavar="K",
        help="cutoff of the default measures (default 10)",
    )
    evaluate.add_argument(
        "-l", "--relevance-level", type=_level, default=1, metavar="LEVEL",
        help="smallest relevance that counts as relevant (default 1)",
    )
    evaluate.add_argument(
        "-c", "--complete", action="store_true",
        help="average over every judged query, those missing from RUN counting as 0",
    )
    evaluate.add_argument(
        "-q", "--per-query", action="store_true", help="also show the measures of each query"
    )
    evaluate.add_argument(
        "--trec", action="store_true",
        help="print trec_eval's layout: 'measure<TAB>qid<TAB>value', 'all' for the mean",
    )
    evaluate.set_defaults(handler=_evaluate)
    return parser


def _is_native_fault(exc: BaseException) -> bool:
    kind = type(exc)
    return kind.__name__ == "PanicException" and kind.__module__ == "pyo3_runtime"


_MESSAGE_LIMIT = 400


def _error(message: str) -> int:
    # One short line whatever the message holds: the readers quote what they
    # show, and this keeps any other message to one line as well.
    line = " ".join(message.split("\n"))
    if len(line) > _MESSAGE_LIMIT:
        line = line[:_MESSAGE_LIMIT] + "..."
    print(f"{PROG}: error: {line}", file=sys.stderr)
    return EXIT_INPUT


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line given by ``argv`` (default: ``sys.argv[1:]``)."""
    args = build_parser().parse_args(argv)
    handler: Callable[[argparse.Namespace], int] = args.handler
    try:
        return handler(args)
    except InputError as exc:
        return _error(str(exc))
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except MemoryError:
        return _error("not enough memory for this job (try --sample N for an estimate)")
    except BrokenPipeError:
        # The reader went away (as with '| head'); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except OSError as exc:
        if exc.filename is None:
            raise
        return _error(f"{shown(str(exc.filename))}: {exc.strerror or exc}")
    except BaseException as exc:
        if _is_native_fault(exc):
            return _error(f"the computation failed: {exc}")
        raise
