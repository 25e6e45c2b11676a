"""``search``: the k nearest corpus rows of every query row, exactly, by
:func:`zovudaveviv.search`, from any embedding files (or an int8 ``.npz``
of ``quantize`` as the corpus), printed as a table, JSON lines or a TREC
run that ``evaluate`` reads.  Needs numpy."""

from __future__ import annotations

import argparse
import json
import sys
import zipfile
from typing import Any, List, Optional

from .. import api
from .._extras import need
from .._int8file import open_quantized
from ..readers import InputError, read_embeddings, shown
from .options import (
    FORMATS_EPILOG,
    SharedOptions,
    non_negative,
    para,
    positive,
    read_options,
    threads,
)
from .render import Progress, json_safe, table

__all__ = ["register"]


def _is_int8_file(path: str) -> bool:
    """An int8 file of ``quantize``: a .npz holding its format version."""
    if not path.lower().endswith(".npz"):
        return False
    try:
        with zipfile.ZipFile(path) as archive:
            return "format_version.npy" in archive.namelist()
    except (zipfile.BadZipFile, OSError):
        return False


def _names(ids: Optional[List[str]], rows: int) -> List[str]:
    # Rows without ids are named by their number, from 1 (as 'dequantize' does).
    return list(ids) if ids is not None else [str(r + 1) for r in range(rows)]


def _read_corpus(np: Any, path: str, args: argparse.Namespace) -> Any:
    if _is_int8_file(path):
        quantized = open_quantized(path)
        try:
            parts = list(quantized.chunks(max(1, quantized.rows)))
            rows, width, ids = quantized.rows, quantized.width, quantized.ids
        finally:
            quantized.close()
        if parts:
            codes, scales, offsets, _ = parts[0]
        else:
            codes = np.zeros((0, width), np.int8)
            scales = offsets = np.zeros(0, np.float32)
        return api.QuantizedArray(codes, scales, offsets), rows, width, _names(ids, rows)
    with Progress(f"reading {shown(path)}") as bar:
        batch = read_embeddings(path, read_options(args), bar.shown)
    return batch.data, batch.rows, batch.dimensions, _names(batch.ids, batch.rows)


def _search(args: argparse.Namespace) -> int:
    np = need("numpy", "search", InputError)
    if not args.tag or any(c.isspace() for c in args.tag):
        raise InputError(f"--tag must be one word, got {args.tag!r}")
    with Progress(f"reading {shown(args.queries)}") as bar:
        queries = read_embeddings(args.queries, read_options(args), bar.shown)
    corpus, rows, width, corpus_ids = _read_corpus(np, args.corpus, args)
    if args.rerank is not None and not isinstance(corpus, api.QuantizedArray):
        raise InputError("--rerank needs an int8 .npz corpus (written by 'quantize')")
    if args.rerank is not None and args.rerank < args.k:
        raise InputError(f"--rerank must be at least -k ({args.k}), got {args.rerank}")
    if width != queries.dimensions:
        raise InputError(
            f"{shown(args.queries)} has {queries.dimensions} dimensions, "
            f"{shown(args.corpus)} has {width}"
        )
    with Progress("searching") as bar:
        result = api.search(
            queries.data,
            corpus,
            args.k,
            metric=args.metric,
            rerank=args.rerank,
            threads=args.threads,
            progress=bar.shown,
        )
    query_ids = _names(queries.ids, queries.rows)
    ids, scores = result.ids.tolist(), result.scores.tolist()
    # A TREC run ranks by score, largest first: distances go in negated.
    sign = -1.0 if args.metric == "l2" else 1.0
    out = sys.stdout
    lines: List[Any] = []
    for q, name in enumerate(query_ids):
        hits = [(corpus_ids[i], s) for i, s in zip(ids[q], scores[q]) if i >= 0]
        if args.trec:
            for rank, (doc, score) in enumerate(hits, 1):
                out.write(f"{name} Q0 {doc} {rank} {sign * score!r} {args.tag}\n")
        elif args.json:
            record = {"query": name, "results": [{"id": d, "score": s} for d, s in hits]}
            out.write(json.dumps(json_safe(record), allow_nan=False) + "\n")
        else:
            lines.extend([name, rank, doc, score] for rank, (doc, score) in enumerate(hits, 1))
    if not args.trec and not args.json:
        print(table(["query", "rank", "id", "score"], lines))
    return 0


def register(commands: Any, shared: SharedOptions) -> None:
    search = commands.add_parser(
        "search",
        parents=[shared.output, shared.reading],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        help="the k nearest corpus rows of every query, exactly",
        description=para(
            "Find the K nearest rows of CORPUS for every row of QUERIES, exactly: "
            "every score is the package's binary32 dot product, equal scores go to "
            "the earlier corpus row, and the results are the same for any thread "
            "count. Both files are read by any reader (the reading options apply "
            "to both); CORPUS may also be an int8 .npz written by 'quantize', "
            "scored as its dequantized rows, or with --rerank N in two passes, "
            "about twice as fast: integer dot products of the quantized queries "
            "pick N candidates per query, which are then scored exactly "
            "(approximate: a row the first pass misses is not found). Rows are named by their ids (word2vec "
            "words, --id-column, the ids of a .npz), else by their number from 1. "
            "Prints a table, JSON lines (--json: one object per query) or a TREC "
            "run (--trec: 'query Q0 id rank score tag', which 'evaluate' reads; "
            "l2 distances are written negated, so that larger ranks first). "
            "Needs numpy."
        ),
        epilog=FORMATS_EPILOG,
    )
    search.add_argument("queries", metavar="QUERIES", help="embedding file of the queries")
    search.add_argument("corpus", metavar="CORPUS", help="embedding file, or int8 .npz, searched")
    search.add_argument("-k", type=non_negative, default=10, help="results per query (default 10)")
    search.add_argument(
        "--metric",
        choices=("cosine", "ip", "l2"),
        default="cosine",
        help="cosine (default), ip (inner product) or l2 (squared distance)",
    )
    search.add_argument(
        "--rerank",
        type=positive,
        metavar="N",
        help="int8 corpus: rank by integer dots first, then score the best N exactly",
    )
    search.add_argument(
        "--threads",
        type=threads,
        metavar="N",
        help="threads (default: as the work warrants; -1: every core)",
    )
    search.add_argument("--trec", action="store_true", help="print a TREC run")
    search.add_argument(
        "--tag", default="zovudaveviv", help="run tag of --trec (default zovudaveviv)"
    )
    search.set_defaults(handler=_search)
