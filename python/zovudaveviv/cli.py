"""The ``zovudaveviv`` command-line tool.

Commands: ``demo``, ``quality``, ``drift`` and ``evaluate``.  Each prints a
human-readable report, or JSON with ``--json``.  Unusable input ends the
command with one line on standard error naming the file and line, and exit
status 2.
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import random
import sys
import textwrap
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import __version__, api, evaluation
from ._readers import (
    EMBEDDING_SUFFIXES,
    InputError,
    read_embeddings,
)

__all__ = ["main"]

PROG = "zovudaveviv"
EXIT_INPUT = 2

_FORMATS = f"""\
embedding files, chosen by suffix ({", ".join(EMBEDDING_SUFFIXES)}):
  .npy               a 2-D array of shape (rows, dimensions); needs numpy
  .jsonl             one JSON array of numbers a line, or an object with an
                     "embedding" array
  .json              one JSON array of such rows
  .csv .tsv .txt     one vector a line, numbers separated by commas, tabs,
                     or blanks and commas; blank and '#' lines are skipped
All rows must have the same number of values; NaN and infinities are refused.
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


def _emit_json(document: Any) -> None:
    print(json.dumps(document, indent=2))


# --------------------------------------------------------------- quality


_METRIC_NAMES = [
    ("isotropy", "isotropy"),
    ("coverage", "coverage"),
    ("distinctiveness", "distinctiveness"),
    ("quality_score", "quality score"),
]


def _quality(args: argparse.Namespace) -> int:
    batch = read_embeddings(args.file)
    report = api.quality_report(batch.data)
    if args.json:
        _emit_json(
            {
                "file": args.file,
                "rows": batch.rows,
                "dimensions": batch.dimensions,
                **dataclasses.asdict(report),
            }
        )
        return 0
    values = dataclasses.asdict(report)
    print(f"{args.file}: {batch.rows} vectors of {batch.dimensions} dimensions")
    print(_table(["metric", "value"], [[label, values[key]] for key, label in _METRIC_NAMES]))
    return 0


def _drift(args: argparse.Namespace) -> int:
    baseline = read_embeddings(args.baseline)
    current = read_embeddings(args.current)
    before = dataclasses.asdict(api.quality_report(baseline.data))
    after = dataclasses.asdict(api.quality_report(current.data))
    drift = api.drift(baseline.data, current.data)
    if args.json:
        _emit_json(
            {
                "baseline": {"file": args.baseline, "rows": baseline.rows,
                             "dimensions": baseline.dimensions, **before},
                "current": {"file": args.current, "rows": current.rows,
                            "dimensions": current.dimensions, **after},
                "drift": drift,
            }
        )
        return 0
    print(f"baseline: {args.baseline} ({baseline.rows} x {baseline.dimensions})")
    print(f"current:  {args.current} ({current.rows} x {current.dimensions})")
    rows = [[label, before[key], after[key]] for key, label in _METRIC_NAMES]
    print(_table(["metric", "baseline", "current"], rows))
    print(f"drift: {drift:.4f}")
    return 0


# -------------------------------------------------------------- evaluate


_DEFAULT_MEASURES = ("P.{k}", "recall.{k}", "ndcg_cut.{k}", "recip_rank", "map")
_COUNTS = ("num_q", "num_ret", "num_rel", "num_rel_ret")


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
    return str(int(value)) if key in _COUNTS else f"{value:6.4f}"


def _evaluate(args: argparse.Namespace) -> int:
    if args.measure and args.k is not None:
        raise InputError(
            "-k sets the cutoff of the default measures; with -m give the cutoffs "
            "in the measure (e.g. -m P.5,10)"
        )
    k = 10 if args.k is None else args.k
    measures = args.measure or [name.format(k=k) for name in _DEFAULT_MEASURES]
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


def _para(text: str) -> str:
    """One paragraph wrapped for help output (the help keeps layout as given)."""
    return textwrap.fill(" ".join(text.split()), 78)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=_para(
            "Embedding quality, drift, int8 quantization, ranking and "
            "ranking evaluation, with bit-exact binary32 results."
        ),
        epilog="Run '%(prog)s COMMAND --help' for the options of a command. "
        "Exit status: 0 on success, 2 on unusable input or arguments.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    output = argparse.ArgumentParser(add_help=False)
    output.add_argument("--json", action="store_true", help="print JSON instead of tables")
    formatter = argparse.RawDescriptionHelpFormatter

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
        parents=[output],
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
        parents=[output],
        formatter_class=formatter,
        help="how far the quality metrics moved between two batches",
        description=_para(
            "Compare the quality metrics of CURRENT with those of BASELINE. "
            "Drift is the mean over isotropy, coverage and distinctiveness of "
            "|baseline - current| / (baseline + 1); 0 means no change."
        ),
        epilog=_FORMATS,
    )
    drift.add_argument("baseline", metavar="BASELINE", help="embedding file of the reference batch")
    drift.add_argument("current", metavar="CURRENT", help="embedding file of the batch to compare")
    drift.set_defaults(handler=_drift)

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


def _error(message: str) -> int:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return EXIT_INPUT


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line given by ``argv`` (default: ``sys.argv[1:]``)."""
    args = build_parser().parse_args(argv)
    handler: Callable[[argparse.Namespace], int] = args.handler
    try:
        return handler(args)
    except InputError as exc:
        return _error(str(exc))
    except BrokenPipeError:
        # The reader went away (as with '| head'); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except BaseException as exc:
        if _is_native_fault(exc):
            return _error(f"the computation failed: {exc}")
        raise
